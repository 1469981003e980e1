/*
 * Implements a Python callable type whose behaviour is a C++ function pointer: make_function turns
 * a declaration into a FunctionObject, and a call on it enters fn_vectorcall, which binds the
 * arguments to parameter slots and passes them to invoke. From there a plain body runs at once,
 * while a coroutine body is only wrapped by make_coroutine. The rest makes the object behave like
 * a Python function for introspection, pickling, method binding and garbage collection, working on
 * the fields make_function filled. The type objects are process-wide and must exist before a
 * function is built, so make_function runs init_function_type first. Call's accessors lead a
 * running body back to the closure, globals and builtins of its function.
 */
#include "runtime/function.h"
#include "runtime/coroutine.h"

#include <cstddef>
#include <memory>

namespace rt {
namespace {

// The object pointers here are owned references and start out null, because the type's allocator
// zeroes the memory. That lets fn_dealloc release an object whose construction stopped halfway.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weakrefs;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *globals;
    PyObject *builtins;
    // Null after __annotations__ is set to None; get_annotations then makes an empty dict on the
    // next read.
    PyObject *annotations;
    PyObject *signature;      // built on first request
    // A tuple, read by index through Call::closure, or nullptr when the declaration gave none.
    PyObject *closure;
    PyObject **names;         // interned parameter names, positional-or-keyword ones first
    // A slot is null for a required parameter. From first_default onwards the slots are filled.
    PyObject **defaults;      // one slot per positional-or-keyword parameter
    Py_ssize_t nparams;       // positional-or-keyword parameters
    // Equals nparams when no parameter has a default, so nparams - first_default is the number of
    // defaults.
    Py_ssize_t first_default; // index of the first parameter with a default
    PyObject *varkw;          // name of the variadic keyword parameter, or nullptr
    // When cobody is set, invoke takes that path and does not look at body.
    Body body;
    CoBody cobody;
    FirstStep first_step;
};

// Set once by init_function_type and kept for the life of the process. is_function and has_body
// compare against this pointer, so it also identifies the type.
PyTypeObject *function_type = nullptr;
PyObject *method_type = nullptr; // types.MethodType

inline FunctionObject *as_fn(PyObject *o) { return (FunctionObject *) o; }

// ---- argument binding, with the interpreter's own error texts -------------

void too_many_positional(FunctionObject *f, Py_ssize_t given) {
    // With (a, b=1), nparams is 2 and first_default is 1, so the text reads "takes from 1 to 2
    // positional arguments". Without defaults a single number is given, and only the number 1
    // takes the singular.
    Py_ssize_t defcount = f->nparams - f->first_default;
    PyObject *sig;
    bool plural;
    if (defcount) {
        plural = true;
        sig = PyUnicode_FromFormat("from %zd to %zd", f->first_default, f->nparams);
    } else {
        plural = f->nparams != 1;
        sig = PyUnicode_FromFormat("%zd", f->nparams);
    }
    // The failed allocation has already set its own error, which stands in for the TypeError; the
    // caller returns nullptr either way.
    if (!sig)
        return;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
                 f->qualname, sig, plural ? "s" : "", given, given == 1 ? "was" : "were");
    Py_DECREF(sig);
}

// Collects the quoted names of the empty required slots and joins them as English text. Slots from
// first_default on are not looked at, since a default can fill them. It must run after keywords
// are bound, or parameters given by keyword would be reported too.
void missing_positional(FunctionObject *f, PyObject *const *slots) {
    nb::object names = nb::steal(PyList_New(0));
    if (!names.is_valid())
        return;
    for (Py_ssize_t i = 0; i < f->first_default; ++i) {
        if (slots[i])
            continue;
        PyObject *r = PyObject_Repr(f->names[i]);
        if (!r || PyList_Append(names.ptr(), r) < 0) {
            Py_XDECREF(r);
            return;
        }
        Py_DECREF(r);
    }
    Py_ssize_t missing = PyList_Size(names.ptr());
    PyObject *joined;
    if (missing == 1) {
        joined = Py_NewRef(PyList_GetItem(names.ptr(), 0));
    } else if (missing == 2) {
        joined = PyUnicode_FromFormat("%U and %U", PyList_GetItem(names.ptr(), 0),
                                      PyList_GetItem(names.ptr(), 1));
    } else {
        // 'a', 'b', and 'c'
        PyObject *last = Py_NewRef(PyList_GetItem(names.ptr(), missing - 1));
        // Cuts the last name off the list so that the join covers only the ones before it. The
        // reference taken above keeps that name alive once the list has dropped it.
        PyList_SetSlice(names.ptr(), missing - 1, missing, nullptr);
        PyObject *sep = PyUnicode_FromString(", ");
        PyObject *head = sep ? PyUnicode_Join(sep, names.ptr()) : nullptr;
        joined = head ? PyUnicode_FromFormat("%U, and %U", head, last) : nullptr;
        Py_XDECREF(head);
        Py_XDECREF(sep);
        Py_DECREF(last);
    }
    if (!joined)
        return;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                 f->qualname, missing, missing == 1 ? "" : "s", joined);
    Py_DECREF(joined);
}

// Returns the index of the parameter called `name`, -1 if there is none, or -2 with an error set
// if a comparison raised. The first pass compares pointers only: parameter names are interned, and
// keyword names written in source normally are too, so it usually settles the matter without
// comparing text.
Py_ssize_t find_param(FunctionObject *f, PyObject *name) {
    for (Py_ssize_t i = 0; i < f->nparams; ++i)
        if (f->names[i] == name)
            return i;
    // Exact text equal to a name has its hash: the others need no comparison.
    // A subclass of str may compare as it likes, so it is always asked.
    bool exact = PyUnicode_CheckExact(name);
    // The -1 for a str subclass is a mere filler: the hash is consulted only when `exact` is true.
    Py_hash_t hash = exact ? PyObject_Hash(name) : -1;
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        if (exact && PyObject_Hash(f->names[i]) != hash)
            continue;
        int eq = PyObject_RichCompareBool(f->names[i], name, Py_EQ);
        if (eq < 0)
            return -2;
        if (eq)
            return i;
    }
    return -1;
}

// Consumes fully bound slots, one per parameter and none of them null. The slots are borrowed and
// need to last only for this call, because a coroutine object takes its own copies before
// make_coroutine returns.
PyObject *invoke(FunctionObject *f, PyObject *const *slots, PyObject *kwargs) {
    if (f->cobody)
        return make_coroutine((PyObject *) f, f->cobody, f->first_step, slots, f->nparams, kwargs);
    // A C++ exception must not unwind into the interpreter's C frames, so whatever the body throws
    // becomes the current Python error here.
    try {
        Call c;
        c.args = slots;
        c.kwargs = kwargs;
        c.function = (PyObject *) f;
        return f->body(c).release().ptr();
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

// Binds positional arguments first, then keywords, then defaults. For f(a, b=1, **kw) called as
// f(5, x=2), the slots start as {5, null}, x matches no parameter and goes into a new dict, and b
// is taken from defaults[1].
PyObject *fn_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                        PyObject *kwnames) {
    FunctionObject *f = as_fn(self);
    // The raw nargsf may carry a flag bit beside the count, so the count has to be extracted with
    // the macro.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    Py_ssize_t np = f->nparams;

    // The common call: every parameter given by position (an empty `**kwargs`
    // is made only if the body asks for it).
    if (nkw == 0 && nargs == np)
        return invoke(f, args, nullptr);

    // Up to 12 parameters are bound on the stack; a thirteenth moves the slots to the heap, where
    // the unique_ptr frees them on every return path. The slots hold borrowed references, so
    // nothing needs releasing when binding fails.
    PyObject *small[12];
    std::unique_ptr<PyObject *[]> large;
    PyObject **slots = small;
    if (np > (Py_ssize_t) std::size(small)) {
        large.reset(new PyObject *[np]);
        slots = large.get();
    }
    // Null means "not given yet". The duplicate check, the missing-argument check and the filling
    // of defaults below all depend on it.
    for (Py_ssize_t i = 0; i < np; ++i)
        slots[i] = nullptr;
    // Surplus positional arguments are left out here and reported only after the keywords, so a
    // bad keyword is the error seen when a call has both faults.
    for (Py_ssize_t i = 0, n = nargs < np ? nargs : np; i < n; ++i)
        slots[i] = args[i];

    nb::object kwargs; // made for the first keyword left over

    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GetItem(kwnames, k);
        // Vectorcall places keyword values directly after the positional ones, in the order of
        // kwnames. With nargs 2, the first keyword's value is args[2].
        PyObject *value = args[nargs + k];
        Py_ssize_t idx = find_param(f, key);
        if (idx == -2)
            return nullptr;
        if (idx < 0) {
            // Without a variadic keyword parameter an unmatched name is an error; with one, it is
            // collected in the dict.
            if (!f->varkw) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                             f->qualname, key);
                return nullptr;
            }
            if (!kwargs.is_valid() && !(kwargs = nb::steal(PyDict_New())).is_valid())
                return nullptr;
            if (PyDict_SetItem(kwargs.ptr(), key, value) < 0)
                return nullptr;
            continue;
        }
        // The slot was already filled, by position or by an earlier keyword: f(1, a=2) with `a` as
        // first parameter ends here.
        if (slots[idx]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         f->qualname, key);
            return nullptr;
        }
        slots[idx] = value;
    }

    if (nargs > np) {
        too_many_positional(f, nargs);
        return nullptr;
    }

    // With nargs equal to np the positional arguments have filled every slot, so both loops can be
    // skipped.
    if (nargs < np) {
        // Starts at nargs because the earlier slots are filled. One empty slot is enough to stop;
        // missing_positional then scans again to name them all.
        for (Py_ssize_t i = nargs; i < f->first_default; ++i) {
            if (!slots[i]) {
                missing_positional(f, slots);
                return nullptr;
            }
        }
        // Required slots are known to be filled by now, and defaults[i] is non-null in this range
        // because make_function refuses a required parameter after one with a default.
        for (Py_ssize_t i = f->first_default; i < np; ++i)
            if (!slots[i])
                slots[i] = f->defaults[i];
    }
    return invoke(f, slots, kwargs.ptr());
}

// ---- attributes -------------------------------------------------------------

int set_text(PyObject **slot, PyObject *value, const char *what) {
    // A null value means the attribute is being deleted, which is refused with the same TypeError
    // as a non-string. The %U formats and fn_repr can therefore rely on these fields holding
    // strings.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    rt::replace_ref(*slot, Py_NewRef(value));
    return 0;
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(as_fn(self)->name); }
int set_name(PyObject *self, PyObject *v, void *) {
    return set_text(&as_fn(self)->name, v, "__name__");
}
PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(as_fn(self)->qualname); }
int set_qualname(PyObject *self, PyObject *v, void *) {
    return set_text(&as_fn(self)->qualname, v, "__qualname__");
}

// Turns the byte offset that SLOT stored in a getset entry back into the address of that field, so
// one getter and setter pair serves several attributes.
PyObject **slot_of(PyObject *self, std::ptrdiff_t offset) {
    return (PyObject **) ((char *) self + offset);
}

PyObject *get_slot(PyObject *self, void *closure) {
    PyObject *v = *slot_of(self, (std::ptrdiff_t) closure);
    return Py_NewRef(v ? v : Py_None);
}
int set_slot(PyObject *self, PyObject *v, void *closure) {
    // Deleting the attribute stores None instead of leaving the field null. Entries with no setter
    // in fn_getset never get here and are read-only.
    rt::replace_ref(*slot_of(self, (std::ptrdiff_t) closure), Py_NewRef(v ? v : Py_None));
    return 0;
}

PyObject *get_annotations(PyObject *self, void *) {
    FunctionObject *f = as_fn(self);
    if (!f->annotations && !(f->annotations = PyDict_New()))
        return nullptr;
    return Py_NewRef(f->annotations);
}
int set_annotations(PyObject *self, PyObject *v, void *) {
    // None and deletion both leave the field null. A signature that is already cached is not
    // touched.
    if (v == Py_None)
        v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    rt::replace_ref(as_fn(self)->annotations, Py_XNewRef(v));
    return 0;
}

// Builds a new tuple on each read from the trailing defaults. For (a, b=1, c=2), first_default is
// 1 and n is 2, giving (1, 2).
PyObject *get_defaults(PyObject *self, void *) {
    FunctionObject *f = as_fn(self);
    Py_ssize_t n = f->nparams - f->first_default;
    if (n == 0)
        Py_RETURN_NONE;
    PyObject *t = PyTuple_New(n);
    if (!t)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SetItem(t, i, Py_NewRef(f->defaults[f->first_default + i]));
    return t;
}

// Serves __kwdefaults__: the type has no keyword-only parameters, so the answer is constant.
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

// inspect.Signature of the declaration, built once from the current
// annotations and cached.
PyObject *build_signature(FunctionObject *f) {
    try {
        nb::object inspect = nb::module_::import_("inspect");
        nb::object Parameter = nb::getattr(inspect, id<"Parameter">());
        nb::object empty = nb::getattr(Parameter, id<"empty">());
        // Holds its own reference, so the dict survives if Python code run during the build
        // assigns another __annotations__.
        nb::object ann = nb::borrow(f->annotations ? f->annotations : Py_None);
        auto annotation_of = [&](PyObject *name) -> nb::object {
            if (ann.is_none())
                return empty;
            // The lookup returns null both for a missing key and for a failure; only the pending
            // error tells them apart. A missing key becomes Parameter.empty, inspect's marker for
            // "not annotated".
            PyObject *a = PyDict_GetItemWithError(ann.ptr(), name);
            if (!a && PyErr_Occurred())
                raise_current();
            return a ? nb::borrow(a) : empty;
        };
        nb::list params;
        nb::object pos_or_kw = nb::getattr(Parameter, id<"POSITIONAL_OR_KEYWORD">());
        for (Py_ssize_t i = 0; i < f->nparams; ++i) {
            nb::dict kw;
            kw["annotation"] = annotation_of(f->names[i]);
            if (f->defaults[i])
                kw["default"] = nb::borrow(f->defaults[i]);
            params.append(Parameter(nb::borrow(f->names[i]), pos_or_kw, **kw));
        }
        if (f->varkw) {
            nb::dict kw;
            kw["annotation"] = annotation_of(f->varkw);
            params.append(Parameter(nb::borrow(f->varkw),
                                    nb::getattr(Parameter, id<"VAR_KEYWORD">()), **kw));
        }
        nb::dict kw;
        // The return annotation shares the dict with the parameters under the key "return", which
        // cannot clash because it is a Python keyword.
        kw["return_annotation"] = annotation_of(id<"return">().ptr());
        return nb::getattr(inspect, id<"Signature">())(params, **kw).release().ptr();
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

PyObject *get_signature(PyObject *self, void *) {
    FunctionObject *f = as_fn(self);
    if (f->signature)
        return Py_NewRef(f->signature);
    PyObject *built = build_signature(f);
    if (!built)
        return nullptr;
    // Building runs Python code (an annotation key's __eq__, ...), which
    // may have set __signature__ meanwhile: released here, not leaked.
    rt::replace_ref(f->signature, Py_NewRef(built));
    // The cache took its own reference above, so the one from the build passes to the caller.
    return built;
}
int set_signature(PyObject *self, PyObject *v, void *) {
    // Deleting the attribute stores null, which empties the cache: the next read builds a
    // signature from the annotations of that moment.
    rt::replace_ref(as_fn(self)->signature, Py_XNewRef(v));
    return 0;
}

// Each function's __module__ is its own, while the type's __module__ must
// stay the text the type dict holds: a descriptor for it in the type dict
// would be what type(f).__module__ gives. So the instance attribute is
// served here, ahead of the generic lookup.
bool is_module_attr(PyObject *name) {
    if (name == id<"__module__">().ptr())
        return true;
    // A name that is not the interned object is compared by text. The length test rejects most
    // other names before any characters are read.
    return PyUnicode_Check(name) && PyUnicode_GetLength(name) == 10 &&
           PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}

PyObject *fn_getattro(PyObject *self, PyObject *name) {
    if (is_module_attr(name))
        return Py_NewRef(as_fn(self)->module ? as_fn(self)->module : Py_None);
    return PyObject_GenericGetAttr(self, name);
}

int fn_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (is_module_attr(name)) {
        // Deletion stores None, so a later read gives None and not an AttributeError.
        rt::replace_ref(as_fn(self)->module, Py_NewRef(value ? value : Py_None));
        return 0;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

// Passes a field's offset through the getset entry's closure pointer; slot_of reverses it.
#define SLOT(field) ((void *) offsetof(FunctionObject, field))

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_slot, set_slot, nullptr, SLOT(doc)},
    {"__globals__", get_slot, nullptr, nullptr, SLOT(globals)},
    {"__builtins__", get_slot, nullptr, nullptr, SLOT(builtins)},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec recognises these special names and takes the type's offsets from them. They are
// how the interpreter finds the vectorcall pointer, the instance dict and the weak reference list.
PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Binding as a method: a real types.MethodType, as for a Python function.
PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Access through the class gives the plain function; access through an instance goes on to
    // build a bound method.
    if (!obj || obj == Py_None)
        return Py_NewRef(self);
    PyObject *argv[] = {self, obj};
    return PyObject_Vectorcall(method_type, argv, 2, nullptr);
}

// Pickled, copied and deep-copied by reference, as a Python function is:
// the qualified name is looked up in its module again.
PyObject *fn_reduce(PyObject *self, PyObject *) { return Py_NewRef(as_fn(self)->qualname); }

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Reads the current qualname, so a change to __qualname__ shows here too.
PyObject *fn_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->qualname, self);
}

int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    FunctionObject *f = as_fn(self);
    // An instance of a heap type owns a reference to its type, and the collector must be told of
    // it to account for cycles through the type.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signature);
    Py_VISIT(f->closure);
    for (Py_ssize_t i = 0; i < f->nparams; ++i)
        Py_VISIT(f->defaults[i]);
    return 0;
}

// Breaks reference cycles but leaves the name, the qualified name and the parameter names in
// place, because fn_repr and the binding errors read them without a null check. fn_dealloc
// releases those.
int fn_clear(PyObject *self) {
    FunctionObject *f = as_fn(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->closure);
    for (Py_ssize_t i = 0; i < f->nparams; ++i)
        Py_CLEAR(f->defaults[i]);
    return 0;
}

void fn_dealloc(PyObject *self) {
    FunctionObject *f = as_fn(self);
    PyTypeObject *tp = Py_TYPE(self);
    // Must come first: releasing fields can run arbitrary code and start a collection, which must
    // not traverse an object being taken apart.
    PyObject_GC_UnTrack(self);
    // Weak references are cleared while the fields are still intact, since their callbacks may run
    // Python code.
    if (f->weakrefs)
        PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->varkw);
    for (Py_ssize_t i = 0; i < f->nparams; ++i)
        Py_CLEAR(f->names[i]);
    // The references inside both arrays have been dropped by now, the defaults by fn_clear and the
    // names just above. Either array may be null if construction failed early.
    delete[] f->names;
    delete[] f->defaults;
    auto free_fn = (freefunc) PyType_GetSlot(tp, Py_tp_free);
    free_fn(self);
    // Drops the instance's reference to its heap type. It comes last because tp_free belongs to
    // that type.
    Py_DECREF(tp);
}

// PyVectorcall_Call as tp_call sends calls made with a tuple and dict through fn_vectorcall as
// well, so there is one set of binding rules.
PyType_Slot fn_slots[] = {
    {Py_tp_dealloc, (void *) fn_dealloc},
    {Py_tp_traverse, (void *) fn_traverse},
    {Py_tp_clear, (void *) fn_clear},
    {Py_tp_call, (void *) PyVectorcall_Call},
    {Py_tp_descr_get, (void *) fn_descr_get},
    {Py_tp_repr, (void *) fn_repr},
    {Py_tp_getattro, (void *) fn_getattro},
    {Py_tp_setattro, (void *) fn_setattro},
    {Py_tp_getset, (void *) fn_getset},
    {Py_tp_members, (void *) fn_members},
    {Py_tp_methods, (void *) fn_methods},
    {0, nullptr},
};

// The method-descriptor flag lets the interpreter call obj.f(x) by passing obj as the first
// argument without creating a bound method. It requires that fn_descr_get's bound method would
// give the same call.
PyType_Spec fn_spec = {
    "kest_plugin.function",
    (int) sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE,
    fn_slots,
};

} // namespace

// Does nothing once the type exists, so it can be called before every use. Failure is reported by
// a C++ exception.
void init_function_type() {
    if (function_type)
        return;
    function_type = (PyTypeObject *) check(PyType_FromSpec(&fn_spec)).release().ptr();
    method_type = nb::getattr(nb::module_::import_("types"), id<"MethodType">()).release().ptr();
}

bool is_function(nb::handle obj) { return Py_TYPE(obj.ptr()) == function_type; }

// The type is checked before the cast, so an object of another type simply gives false.
bool has_body(PyObject *obj, Body body) noexcept {
    return Py_TYPE(obj) == function_type && ((FunctionObject *) obj)->body == body;
}

nb::object make_function(FunctionSpec spec, nb::handle globals) {
    init_function_type();
    if (spec.coroutine) {
        // Only parameters that take a slot count towards the limit: eight plus a variadic keyword
        // one pass, nine raise SystemError. The check precedes the allocation because the
        // coroutine object has room for no more.
        Py_ssize_t n = 0;
        for (const Param &p : spec.params)
            n += p.var_keyword ? 0 : 1;
        if (n > kMaxCoroutineArgs)
            raise(PyExc_SystemError, "coroutine function with too many parameters");
    }
    auto alloc = (allocfunc) PyType_GetSlot(function_type, Py_tp_alloc);
    // From here on `self` owns the object, so an exception in any later step runs fn_dealloc on
    // whatever has been filled in.
    nb::object self = check(alloc(function_type, 0));
    FunctionObject *f = as_fn(self.ptr());
    f->vectorcall = fn_vectorcall;

    Py_ssize_t np = 0;
    for (const Param &p : spec.params)
        np += p.var_keyword ? 0 : 1;
    // Both arrays are zeroed and exist before nparams is set. A collection may traverse the object
    // while it is being built, and its loop over defaults is bounded by nparams.
    f->names = new PyObject *[np ? np : 1]();
    f->defaults = new PyObject *[np ? np : 1]();
    f->nparams = np;
    // np stands for "no default seen yet". For (a, b=1, c=2) it starts at 3, drops to 1 at b and
    // stays there.
    f->first_default = np;
    f->body = spec.body;
    f->cobody = spec.coroutine;
    f->first_step = spec.first_step;

    nb::dict annotations;
    Py_ssize_t i = 0;
    for (const Param &p : spec.params) {
        PyObject *name = PyUnicode_InternFromString(p.name);
        if (!name)
            raise_current();
        if (p.var_keyword) {
            // The interned name is handed to the object at once, here or in names[i], so a later
            // exception does not leak it. The variadic parameter takes no index, so i stays put.
            f->varkw = name;
        } else {
            f->names[i] = name;
            if (p.default_value.is_valid()) {
                if (f->first_default == np)
                    f->first_default = i;
                f->defaults[i] = p.default_value.inc_ref().ptr();
            } else if (f->first_default != np) {
                raise(PyExc_SystemError, "non-default parameter follows default parameter");
            }
            ++i;
        }
        if (p.annotation.is_valid())
            annotations[nb::handle(name)] = p.annotation;
    }
    if (spec.returns.is_valid())
        annotations["return"] = spec.returns;

    f->name = check(PyUnicode_InternFromString(spec.name)).release().ptr();
    f->qualname = check(PyUnicode_FromString(spec.qualname ? spec.qualname : spec.name))
                      .release().ptr();
    f->doc = spec.doc ? check(PyUnicode_FromString(spec.doc)).release().ptr() : Py_NewRef(Py_None);
    f->globals = globals.inc_ref().ptr();
    // A `def` takes its builtins from its globals when it is made.
    PyObject *builtins = PyDict_GetItemWithError(globals.ptr(), id<"__builtins__">().ptr());
    if (!builtins && PyErr_Occurred())
        raise_current();
    // Globals may hold __builtins__ as a module or as its dict. A module is reduced to its dict so
    // that Call::global can look names up directly; another mapping is kept as it is.
    if (builtins && PyModule_Check(builtins))
        builtins = PyModule_GetDict(builtins);
    if (!builtins)
        builtins = PyEval_GetBuiltins();
    // The lookups above return borrowed references, so the function takes its own.
    f->builtins = Py_XNewRef(builtins);
    PyObject *module = PyDict_GetItemWithError(globals.ptr(), id<"__name__">().ptr());
    if (!module && PyErr_Occurred())
        raise_current();
    f->module = Py_NewRef(module ? module : Py_None);
    f->annotations = annotations.release().ptr();
    f->closure = spec.closure.is_valid() ? spec.closure.release().ptr() : nullptr;

    // Coroutine functions carry the mark that inspect.iscoroutinefunction reads.
    if (spec.coroutine)
        call(nb::getattr(nb::module_::import_("inspect"), id<"markcoroutinefunction">()), self);
    return self;
}

// The result is borrowed from the function's closure tuple, so the index must lie within the tuple
// the declaration supplied.
nb::handle Call::closure(std::size_t i) const {
    return PyTuple_GetItem(as_fn(function)->closure, (Py_ssize_t) i);
}

nb::handle Call::globals() const { return as_fn(function)->globals; }

nb::object Call::global(nb::handle name) const {
    PyObject *v = PyDict_GetItemWithError(as_fn(function)->globals, name.ptr());
    if (v)
        return nb::borrow(v);
    if (PyErr_Occurred())
        raise_current();
    PyObject *builtins = as_fn(function)->builtins;
    // Only an exact dict is read directly. A dict subclass takes the other branch, where its own
    // __getitem__ is respected.
    if (builtins && PyDict_CheckExact(builtins)) {
        if ((v = PyDict_GetItemWithError(builtins, name.ptr())))
            return nb::borrow(v);
        if (PyErr_Occurred())
            raise_current();
    } else if (builtins) {
        // Builtins given as another mapping, as exec() allows.
        if ((v = PyObject_GetItem(builtins, name.ptr())))
            return nb::steal(v);
        // Only KeyError means the name is absent and leads to NameError; any other exception from
        // the mapping propagates.
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            raise_current();
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    raise_current();
}

} // namespace rt
