#include "runtime/attr_cache.h"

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

// Runs inside PyType_Modified, for the type and each of its subclasses: it
// only marks entries, releasing nothing, so no Python code runs from here.
int on_type_modified(PyTypeObject *type) {
    for (AttrSite *site : sites())
        site->type_modified(type);
    return 0;
}

// Runs before any change to a watched dict, and when it is freed.
int on_dict_event(int, PyObject *dict, PyObject *, PyObject *) {
    for (AttrSite *site : sites())
        site->dict_changed(dict);
    return 0;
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
    PyObject *freed = nullptr;                // the callback of the weak references to types
    getattrofunc hook = nullptr;              // the getattr hook of a class defining __getattr__
    PyObject *object_getattribute = nullptr; // object.__getattribute__, as the MRO holds it
};

// The getattr hook installed in a class that defines __getattr__ (it calls
// __getattribute__, then __getattr__ on a miss), read off a probe class.
getattrofunc getattr_hook() {
    PyObject *ns = PyDict_New();
    if (!ns || PyDict_SetItemString(ns, "__getattr__", Py_None) < 0) {
        Py_XDECREF(ns);
        return nullptr;
    }
    PyObject *probe = PyObject_CallFunction((PyObject *) &PyType_Type, "s()O", "probe", ns);
    Py_DECREF(ns);
    if (!probe)
        return nullptr;
    auto hook = (getattrofunc) PyType_GetSlot((PyTypeObject *) probe, Py_tp_getattro);
    Py_DECREF(probe);
    return hook == PyObject_GenericGetAttr ? nullptr : hook;
}

const Watching &watching() {
    static const Watching w = [] {
        Watching w;
        if (Py_Version < 0x030C0000 || Py_Version >= 0x030F0000 || !PyType_AddWatcher || !PyType_Watch ||
            !PyUnstable_Type_AssignVersionTag || !_PyType_Lookup)
            return w;
        PyObject *name = PyUnicode_InternFromString("__getattribute__");
        w.object_getattribute = name ? _PyType_Lookup(&PyBaseObject_Type, name) : nullptr;
        Py_XDECREF(name);
        w.hook = getattr_hook();
        w.freed = PyCFunction_New(&type_freed_def, nullptr);
        if (w.object_getattribute && w.freed)
            w.watcher = PyType_AddWatcher(on_type_modified);
        if (w.watcher < 0) {
            PyErr_Clear(); // every watcher slot taken (or nothing made): read generically
            return w;
        }
        Py_INCREF(w.object_getattribute);
        if (Py_Version >= 0x030D0000 && PyDict_AddWatcher && PyDict_Watch && PyDict_GetItemRef) {
            w.dict_watcher = PyDict_AddWatcher(on_dict_event);
            if (w.dict_watcher < 0)
                PyErr_Clear();
        }
        return w;
    }();
    return w;
}

bool immutable(PyTypeObject *type) { return PyType_GetFlags(type) & Py_TPFLAGS_IMMUTABLETYPE; }

} // namespace

AttrSite::AttrSite(PyObject *name) noexcept : name_(name) { sites().push_back(this); }

// Describes `type` for the name. The type is watched before its version tag
// is checked, and nothing between them runs Python code, so the first
// change after this is reported to the entry. A found object is described
// only if its type is immutable: what makes it a (data) descriptor could
// otherwise change without any change to `type`.
void AttrSite::refill(PyTypeObject *type) noexcept {
    const Watching &w = watching();
    Mode mode = Mode::generic;
    PyObject *found = nullptr;
    auto getattro = (getattrofunc) PyType_GetSlot(type, Py_tp_getattro);
    bool hooked = w.hook && getattro == w.hook &&
                  _PyType_Lookup(type, id<"__getattribute__">().ptr()) == w.object_getattribute;
    if (w.watcher >= 0 && (getattro == PyObject_GenericGetAttr || hooked)) {
        if (PyType_Watch(w.watcher, (PyObject *) type) < 0 || PyUnstable_Type_AssignVersionTag(type) != 1) {
            PyErr_Clear();
        } else {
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
    generic_only_ = mode == Mode::generic || (w.dict_watcher < 0 && !hooked);
    valid_ = true;
    // A weak reference is freed without running Python code.
    Py_XDECREF(old_ref);
}

namespace {

// dict[key] without raising: 1 and a new reference, 0 when missing, -1.
int dict_get(PyObject *dict, PyObject *key, PyObject **out) noexcept {
    if (PyDict_GetItemRef)
        return PyDict_GetItemRef(dict, key, out);
    *out = Py_XNewRef(PyDict_GetItemWithError(dict, key));
    return *out ? 1 : PyErr_Occurred() ? -1 : 0;
}

} // namespace

// The generic lookup's order for a name the type gives as a plain value or
// a non-data descriptor, or does not give: the instance's dict first.
AttrSite::Found AttrSite::resolve(PyObject *obj, PyObject **out) noexcept {
    PyTypeObject *type = Py_TYPE(obj);
    if (type != type_ || !valid_)
        refill(type);
    if (mode_ == Mode::generic)
        return Found::generic;
    const Watching &w = watching();
    if (w.dict_watcher < 0)
        return Found::unchecked;
    PyObject *dict = PyObject_GenericGetDict(obj, nullptr);
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return Found::error;
        PyErr_Clear(); // no instance dict: the type's answer stands
    } else if (dict == dict_ && dict_known_) {
        Py_DECREF(dict);
        if (dict_value_) {
            *out = Py_NewRef(dict_value_);
            return Found::instance;
        }
    } else {
        if (dict != dict_) {
            dict_known_ = false;
            dict_ = PyDict_Watch(w.dict_watcher, dict) == 0 ? dict : nullptr;
            if (!dict_)
                PyErr_Clear();
        }
        // Marked known before the lookup: comparing a stored key may run
        // Python code, and a change to the dict made by it unmarks it again.
        dict_known_ = dict == dict_;
        PyObject *v = nullptr;
        int rc = dict_get(dict, name_, &v);
        if (dict == dict_ && dict_known_) {
            dict_value_ = v;
            dict_known_ = rc >= 0;
        }
        Py_DECREF(dict);
        if (rc > 0) {
            *out = v;
            return Found::instance;
        }
        if (rc < 0)
            return Found::error;
        // That code may also have changed the type or used this site.
        if (Py_TYPE(obj) != type_ || !valid_)
            return Found::generic;
    }
    if (mode_ == Mode::absent)
        return Found::generic; // AttributeError or __getattr__: the generic lookup says which
    *out = found_;
    return Found::type;
}

PyObject *AttrSite::read(PyObject *obj, bool *quiet) noexcept {
    PyObject *v = nullptr;
    bool known = false;
    switch (resolve(obj, &v)) {
    case Found::instance:
        if (quiet)
            *quiet = true;
        return v;
    case Found::type:
        if (mode_ == Mode::type_value) {
            if (quiet)
                *quiet = true;
            return Py_NewRef(v);
        }
        break;
    case Found::unchecked:
        known = mode_ == Mode::type_value;
        // Past the hook of a class with __getattr__: the generic lookup it
        // makes first, and the hook itself only on a miss.
        if (hooked_ && mode_ != Mode::descriptor) {
            if (PyObject *r = PyObject_GenericGetAttr(obj, name_)) {
                if (quiet)
                    *quiet = true;
                return r;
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
    PyObject *v = nullptr;
    switch (resolve(obj, &v)) {
    case Found::instance:
        *out = v;
        return 0;
    case Found::type:
        if (mode_ == Mode::type_value) {
            *out = Py_NewRef(v);
            return 0;
        }
        if (PyType_GetFlags(Py_TYPE(v)) & Py_TPFLAGS_METHOD_DESCRIPTOR) {
            *out = Py_NewRef(v);
            return 1;
        }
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
