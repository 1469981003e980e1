// Attribute reads that remember, per name, how the last type seen resolves
// it, so that a read need not walk the type's MRO or pass through its
// getattr hook again. What the type gives is trusted only while the
// interpreter would tell us of a change: the type is watched and carries a
// version tag, and any change to it or to a base (assignment, deletion, new
// bases, a new __getattribute__) marks the entry stale before it can be used
// again. Where the instance's dict may be read without changing how the
// interpreter stores the object's attributes (3.13 on), the dict last seen
// is watched too, and what it holds for the name (or that it holds nothing)
// is remembered until it changes.
// Everything else goes through the generic lookup, which is always right.
#pragma once

#include "runtime/common.h"

namespace rt {

class AttrSite {
public:
    explicit AttrSite(PyObject *name) noexcept;
    AttrSite(const AttrSite &) = delete;
    AttrSite &operator=(const AttrSite &) = delete;

    // obj.<name>, exactly as PyObject_GetAttr gives it (new reference, or
    // nullptr with the error set). With `quiet`: set when the read is known
    // to have run no Python code (no descriptor, hook or __getattr__).
    PyObject *get(PyObject *obj, bool *quiet = nullptr) noexcept {
        if (Py_TYPE(obj) == type_ && valid_ && generic_only_) {
            if (quiet)
                *quiet = mode_ == Mode::type_value;
            return PyObject_GetAttr(obj, name_);
        }
        return read(obj, quiet);
    }

    // obj.<name> as a method call looks it up (the interpreter's own rule):
    // 1 and the type's unbound function in *out, to be called with obj
    // first; 0 and the attribute itself in *out; -1 with the error set.
    // *out is a new reference.
    int method(PyObject *obj, PyObject **out) noexcept;

    // Called by the watchers and when a described type is freed. They only
    // mark the entry, so no Python code runs from them.
    void type_modified(PyTypeObject *type) noexcept {
        if (type == type_)
            valid_ = false;
    }
    void type_freed(PyObject *ref) noexcept {
        if (ref == ref_) {
            type_ = nullptr;
            valid_ = false;
        }
    }
    void dict_changed(PyObject *dict) noexcept {
        if (dict == dict_) {
            dict_ = nullptr;
            dict_known_ = false;
        }
    }

private:
    enum class Mode : unsigned char { generic, type_value, descriptor, absent };
    enum class Found { instance, type, unchecked, generic, error };
    // What a read found, with the entry's mode as it stood before the
    // instance's dict was consulted; `value` is a new reference.
    struct Resolved {
        Found found;
        Mode mode = Mode::generic;
        bool hooked = false;
        PyObject *value = nullptr;
        bool quiet = false; // the instance's dict was read without running Python code
    };

    Resolved resolve(PyObject *obj) noexcept;
    PyObject *read(PyObject *obj, bool *quiet) noexcept;
    void refill(PyTypeObject *type) noexcept;

    // Neither the type nor what it gives is kept alive by the entry: the
    // type's MRO holds `found_` for as long as the entry is valid, and a
    // weak reference (of a heap type; others are never freed) forgets the
    // type before its memory can be reused. `dict_` is only compared, and
    // `dict_value_` is held by it for as long as it is known.
    PyObject *name_;
    PyTypeObject *type_ = nullptr; // the type the entry describes
    PyObject *ref_ = nullptr;      // strong; weak reference to a heap type_
    PyObject *found_ = nullptr;    // what the type's MRO gives for the name
    PyObject *dict_ = nullptr;     // the watched instance dict last seen, of text keys only
    PyObject *dict_value_ = nullptr; // what dict_ holds for the name (nullptr: nothing)
    Mode mode_ = Mode::generic;
    bool hooked_ = false;          // the type reads through the __getattr__ hook
    bool dict_step_ = false;       // the instance's dict is read and watched here
    bool generic_only_ = false;    // nothing is gained over the generic lookup
    bool valid_ = false;
    bool dict_known_ = false;      // dict_value_ is what dict_ holds now
};

// One site per attribute name.
template <fixed_string S>
inline AttrSite &attr_site() {
    static AttrSite site(id<S>().ptr());
    return site;
}

// obj.<S>, through the name's site.
template <fixed_string S>
inline nb::object attr(nb::handle obj) {
    return check(attr_site<S>().get(obj.ptr()));
}

} // namespace rt
