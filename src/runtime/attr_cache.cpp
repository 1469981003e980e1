#include "runtime/attr_cache.h"

#include <cstdint>
#include <vector>

// Type and dict watching, the MRO lookup and the method lookup are not in
// the limited API. They exist, with the meaning used here, from 3.12 on;
// entries are kept only on the interpreters known to keep that meaning, and
// any other (or one without the symbols) reads through the generic lookup
// every time.
extern "C" {
[[gnu::weak]] int PyType_AddWatcher(int (*callback)(PyTypeObject *));
[[gnu::weak]] int PyType_Watch(int watcher_id, PyObject *type);
[[gnu::weak]] int PyUnstable_Type_AssignVersionTag(PyTypeObject *type);
[[gnu::weak]] PyObject *_PyType_Lookup(PyTypeObject *type, PyObject *name);
[[gnu::weak]] int PyDict_AddWatcher(int (*callback)(int event, PyObject *dict, PyObject *key, PyObject *value));
[[gnu::weak]] int PyDict_Watch(int watcher_id, PyObject *dict);
[[gnu::weak]] int PyDict_GetItemRef(PyObject *dict, PyObject *key, PyObject **result);
[[gnu::weak]] int _PyObject_GetMethod(PyObject *obj, PyObject *name, PyObject **method);
}

namespace rt {

namespace {

std::vector<AttrSite *> &sites() {
    static std::vector<AttrSite *> all;
    return all;
}

std::uint64_t type_changes = 0; // changes reported of any watched type

// Runs inside PyType_Modified, for the type and each of its subclasses: it
// only marks entries, releasing nothing, so no Python code runs from here.
int on_type_modified(PyTypeObject *type) {
    ++type_changes;
    for (AttrSite *site : sites())
        site->type_modified(type);
    return 0;
}

PyObject *probed_dict = nullptr; // the dict of the start-up probe below
bool probe_seen = false;

// Runs before any change to a watched dict, and when it is freed.
int on_dict_event(int, PyObject *dict, PyObject *, PyObject *) {
    if (dict == probed_dict)
        probe_seen = true;
    for (AttrSite *site : sites())
        site->dict_changed(dict);
    return 0;
}

// A class of its own for a probe, named as this module's (the collector
// frees it later, and until then it is among object's subclasses).
PyObject *probe_class(const char *attr) {
    PyObject *ns = PyDict_New();
    if (!ns || PyDict_SetItemString(ns, "__module__", id<"kest_plugin">().ptr()) < 0 ||
        (attr && PyDict_SetItemString(ns, attr, Py_None) < 0)) {
        Py_XDECREF(ns);
        return nullptr;
    }
    PyObject *cls = PyObject_CallFunction((PyObject *) &PyType_Type, "s()O", "probe", ns);
    Py_DECREF(ns);
    return cls;
}

// Whether a change made through an object's inline values (3.13's way of
// keeping the attributes of most instances) is reported to the watchers of
// its dict: 3.13.0 reports none. Asked of a probe instance, for a value kept
// inline and for a new name.
bool inline_values_reported(int watcher) {
    bool reported = false;
    PyObject *cls = probe_class(nullptr);
    PyObject *probe = cls ? PyObject_CallNoArgs(cls) : nullptr;
    PyObject *dict = nullptr;
    if (probe && PyObject_SetAttrString(probe, "a", Py_None) == 0 &&
        (dict = PyObject_GenericGetDict(probe, nullptr)) && PyDict_Watch(watcher, dict) == 0) {
        probed_dict = dict;
        probe_seen = false;
        reported = PyObject_SetAttrString(probe, "a", Py_True) == 0 && probe_seen;
        probe_seen = false;
        reported = reported && PyObject_SetAttrString(probe, "b", Py_True) == 0 && probe_seen;
        probed_dict = nullptr;
    }
    PyErr_Clear();
    Py_XDECREF(dict);
    Py_XDECREF(probe);
    Py_XDECREF(cls);
    return reported;
}

// Called with the weak reference of a described type that is being freed.
PyObject *on_type_freed(PyObject *, PyObject *ref) {
    for (AttrSite *site : sites())
        site->type_freed(ref);
    Py_RETURN_NONE;
}

PyMethodDef type_freed_def = {"type_freed", on_type_freed, METH_O, nullptr};

struct Watching {
    int watcher = -1;
    // Reading an instance's dict makes one if the object keeps its values
    // without: from 3.13 the interpreter goes on reading those values as
    // fast as before; in 3.12 it would lose its fast paths for the object.
    int dict_watcher = -1;
    bool inline_reported = false; // changes through inline values reach the dict's watchers
    PyObject *freed = nullptr;                // the callback of the weak references to types
    getattrofunc hook = nullptr;              // the getattr hook of a class defining __getattr__
    PyObject *object_getattribute = nullptr; // object.__getattribute__, as the MRO holds it
};

// The getattr hook installed in a class that defines __getattr__ (it calls
// __getattribute__, then __getattr__ on a miss), read off a probe class.
getattrofunc getattr_hook() {
    PyObject *probe = probe_class("__getattr__");
    if (!probe)
        return nullptr;
    auto hook = (getattrofunc) PyType_GetSlot((PyTypeObject *) probe, Py_tp_getattro);
    Py_DECREF(probe);
    return hook == PyObject_GenericGetAttr ? nullptr : hook;
}

Watching watch_state;
enum class Stage { none, starting, ready } watch_stage = Stage::none;

// The watchers, made at the first read. Making them calls back into the
// interpreter (the probes make classes and instances): should that ever
// reach a read, the read is answered generically and keeps nothing, rather
// than entering this again.
const Watching *watching() {
    if (watch_stage == Stage::ready)
        return &watch_state;
    if (watch_stage == Stage::starting)
        return nullptr;
    watch_stage = Stage::starting;
    Watching &w = watch_state;
    if (Py_Version >= 0x030C0000 && Py_Version < 0x030F0000 && PyType_AddWatcher && PyType_Watch &&
        PyUnstable_Type_AssignVersionTag && _PyType_Lookup) {
        PyObject *name = PyUnicode_InternFromString("__getattribute__");
        w.object_getattribute = name ? Py_XNewRef(_PyType_Lookup(&PyBaseObject_Type, name)) : nullptr;
        Py_XDECREF(name);
        w.hook = getattr_hook();
        w.freed = PyCFunction_New(&type_freed_def, nullptr);
        if (w.object_getattribute && w.freed)
            w.watcher = PyType_AddWatcher(on_type_modified);
        if (w.watcher < 0)
            PyErr_Clear(); // every watcher slot taken (or nothing made): read generically
        else if (Py_Version >= 0x030D0000 && PyDict_AddWatcher && PyDict_Watch && PyDict_GetItemRef) {
            w.dict_watcher = PyDict_AddWatcher(on_dict_event);
            if (w.dict_watcher < 0)
                PyErr_Clear();
            else
                w.inline_reported = inline_values_reported(w.dict_watcher);
        }
    }
    watch_stage = Stage::ready;
    return &w;
}

// Py_TPFLAGS_INLINE_VALUES of 3.13 on: instances keep their attributes in
// values inside the object, which their dict (once made) shares.
constexpr unsigned long kInlineValues = 1UL << 2;

bool immutable(PyTypeObject *type) { return PyType_GetFlags(type) & Py_TPFLAGS_IMMUTABLETYPE; }

} // namespace

AttrSite::AttrSite(PyObject *name) noexcept : name_(name) { sites().push_back(this); }

// Describes `type` for the name. The type is watched before its version tag
// is checked, and nothing between them runs Python code, so the first
// change after this is reported to the entry. A found object is described
// only if its type is immutable: what makes it a (data) descriptor could
// otherwise change without any change to `type`.
void AttrSite::refill(PyTypeObject *type) noexcept {
    const Watching *watch = watching();
    if (!watch) {
        mode_ = Mode::generic; // read generically, and described at the next read
        valid_ = false;
        return;
    }
    const Watching &w = *watch;
    Mode mode = Mode::generic;
    PyObject *found = nullptr;
    bool hooked = false;
    bool watched = w.watcher >= 0 && PyType_Watch(w.watcher, (PyObject *) type) == 0;
    if (w.watcher >= 0 && !watched)
        PyErr_Clear(); // read generically
    if (watched && PyUnstable_Type_AssignVersionTag(type) == 1) {
        // A class dict may hold a key whose comparison runs Python code, and
        // that code may change the types being read: then nothing is kept.
        std::uint64_t changes = type_changes;
        auto getattro = (getattrofunc) PyType_GetSlot(type, Py_tp_getattro);
        hooked = w.hook && getattro == w.hook &&
                 _PyType_Lookup(type, id<"__getattribute__">().ptr()) == w.object_getattribute;
        if (getattro == PyObject_GenericGetAttr || hooked) {
            found = _PyType_Lookup(type, name_);
            if (!found) {
                mode = Mode::absent;
            } else if (immutable(Py_TYPE(found))) {
                if (!PyType_GetSlot(Py_TYPE(found), Py_tp_descr_get))
                    mode = Mode::type_value;
                else if (!PyType_GetSlot(Py_TYPE(found), Py_tp_descr_set))
                    mode = Mode::descriptor;
            }
        }
        if (changes != type_changes) {
            mode = Mode::generic;
            hooked = false;
        }
    }
    // A heap type is followed by a weak reference: its address must not be
    // taken for a later type's. Without one, the entry reads generically.
    PyObject *ref = nullptr;
    if (mode != Mode::generic && (PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE)) {
        ref = PyWeakref_NewRef((PyObject *) type, w.freed);
        if (!ref) {
            PyErr_Clear();
            mode = Mode::generic;
        }
    }
    PyObject *old_ref = ref_;
    type_ = type;
    ref_ = ref;
    found_ = mode == Mode::generic ? nullptr : found;
    mode_ = mode;
    hooked_ = hooked;
    // The instance's dict is read here only where every change to it is
    // reported to its watchers (3.13.0 reports none made through inline values).
    dict_step_ = w.dict_watcher >= 0 && (w.inline_reported || !(PyType_GetFlags(type) & kInlineValues));
    generic_only_ = mode == Mode::generic || (!dict_step_ && !hooked);
    valid_ = true;
    // A weak reference is freed without running Python code.
    Py_XDECREF(old_ref);
}

namespace {

// descriptor.__get__(obj, type(obj)), releasing the descriptor.
PyObject *bind(PyObject *descriptor, PyObject *obj) noexcept {
    auto get = (descrgetfunc) PyType_GetSlot(Py_TYPE(descriptor), Py_tp_descr_get);
    PyObject *bound = get(descriptor, obj, (PyObject *) Py_TYPE(obj));
    Py_DECREF(descriptor);
    return bound;
}

// Whether every key is an exact str: looking a str up in such a dict
// compares no key with Python code, and so it stays until it is changed.
bool text_keys_only(PyObject *dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key;
    while (PyDict_Next(dict, &pos, &key, nullptr))
        if (!PyUnicode_CheckExact(key))
            return false;
    return true;
}

} // namespace

// The generic lookup's order for a name the type gives as a plain value or
// a non-data descriptor, or does not give: what the type gives is taken
// first, then the instance's dict, whose answer wins; as in the generic
// lookup, a miss there falls back on what the type gave before, whatever a
// comparison of stored keys did meanwhile.
AttrSite::Resolved AttrSite::resolve(PyObject *obj) noexcept {
    PyTypeObject *type = Py_TYPE(obj);
    if (type != type_ || !valid_)
        refill(type);
    if (mode_ == Mode::generic)
        return {Found::generic};
    if (!dict_step_)
        return {Found::unchecked, mode_, hooked_};
    const Watching &w = watch_state;
    Resolved r{Found::type, mode_, hooked_, nullptr, true};
    PyObject *dict = PyObject_GenericGetDict(obj, nullptr);
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return {Found::error};
        PyErr_Clear(); // no instance dict: the type's answer stands
    } else if (dict == dict_ && dict_known_) {
        Py_DECREF(dict);
        if (dict_value_)
            return {Found::instance, r.mode, r.hooked, Py_NewRef(dict_value_), true};
    } else {
        PyObject *found = Py_XNewRef(found_);
        if (dict != dict_) {
            // Only a dict of text keys is remembered.
            dict_known_ = false;
            r.quiet = text_keys_only(dict);
            dict_ = r.quiet && PyDict_Watch(w.dict_watcher, dict) == 0 ? dict : nullptr;
            if (!dict_)
                PyErr_Clear();
        }
        // Marked known before the lookup: comparing a stored key may run
        // Python code, and a change to the dict made by it unmarks it again.
        dict_known_ = dict == dict_;
        PyObject *v = nullptr;
        int rc = PyDict_GetItemRef(dict, name_, &v); // present wherever dicts are watched
        if (dict == dict_ && dict_known_) {
            dict_value_ = v;
            dict_known_ = rc >= 0;
        }
        Py_DECREF(dict);
        if (rc != 0) {
            Py_XDECREF(found);
            return {rc > 0 ? Found::instance : Found::error, r.mode, r.hooked, v, r.quiet};
        }
        if (r.mode == Mode::absent) {
            Py_XDECREF(found);
            return {Found::generic};
        }
        r.value = found;
        return r;
    }
    if (r.mode == Mode::absent)
        return {Found::generic}; // AttributeError or __getattr__: the generic lookup says which
    r.value = Py_NewRef(found_);
    return r;
}

PyObject *AttrSite::read(PyObject *obj, bool *quiet) noexcept {
    Resolved r = resolve(obj);
    bool known = false;
    switch (r.found) {
    case Found::instance:
        if (quiet)
            *quiet = r.quiet;
        return r.value;
    case Found::type:
        if (r.mode == Mode::type_value) {
            if (quiet)
                *quiet = r.quiet;
            return r.value;
        }
        if (!r.hooked) // a non-data descriptor, bound as the generic lookup binds it
            return bind(r.value, obj);
        Py_DECREF(r.value);
        break;
    case Found::unchecked:
        known = r.mode == Mode::type_value;
        // Past the hook of a class with __getattr__: the generic lookup it
        // makes first, and the hook itself only on a miss.
        if (r.hooked && r.mode != Mode::descriptor) {
            if (PyObject *v = PyObject_GenericGetAttr(obj, name_)) {
                if (quiet)
                    *quiet = true;
                return v;
            }
            if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                return nullptr;
            PyErr_Clear();
        }
        break;
    case Found::error:
        return nullptr;
    case Found::generic:
        break;
    }
    if (quiet)
        *quiet = known;
    return PyObject_GetAttr(obj, name_);
}

int AttrSite::method(PyObject *obj, PyObject **out) noexcept {
    Resolved r = resolve(obj);
    switch (r.found) {
    case Found::instance:
        *out = r.value;
        return 0;
    case Found::type:
        *out = r.value;
        if (r.mode == Mode::type_value)
            return 0;
        if (PyType_GetFlags(Py_TYPE(r.value)) & Py_TPFLAGS_METHOD_DESCRIPTOR)
            return 1;
        if (!r.hooked) {
            *out = bind(r.value, obj);
            return *out ? 0 : -1;
        }
        Py_DECREF(r.value);
        break;
    case Found::error:
        return -1;
    case Found::unchecked:
    case Found::generic:
        break;
    }
    if (_PyObject_GetMethod) {
        if (_PyObject_GetMethod(obj, name_, out))
            return 1;
        return *out ? 0 : -1;
    }
    *out = PyObject_GetAttr(obj, name_);
    return *out ? 0 : -1;
}

} // namespace rt
