// Shared vocabulary of the native runtime: nanobind handles, interned names,
// f-string style formatting and the translation of C++ failures into Python
// errors at the interpreter boundary.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>

namespace nb = nanobind;

namespace rt {

// A string literal usable as a template argument, so that each distinct name
// gets exactly one interned Python string for the life of the process.
template <std::size_t N>
struct fixed_string {
    char text[N];
    constexpr fixed_string(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// The interned Python string for a name known at compile time. Attribute and
// key lookups made with it hit the interpreter's identity fast paths.
template <fixed_string S>
inline nb::handle id() {
    static PyObject *s = PyUnicode_InternFromString(S.text);
    return s;
}

// Raises the Python error that is currently set as a C++ exception.
[[noreturn]] inline void raise_current() { throw nb::python_error(); }

// Checks a C API result: nullptr means a Python error is set.
inline nb::object check(PyObject *o) {
    if (!o)
        raise_current();
    return nb::steal(o);
}

inline void check(int rc) {
    if (rc < 0)
        raise_current();
}

// Sets `type` with `message` and raises it in C++.
[[noreturn]] void raise(PyObject *type, nb::handle message);
[[noreturn]] void raise(PyObject *type, const char *message);

// Builds a text the way an f-string does: literal pieces as they stand, and
// every inserted value through format(value, ""). A piece is either a string
// literal or a Python object. Literals are made into str once and kept; text
// made at run time must come as a Python object (nb::str), so it can never
// be taken for a kept literal.
struct piece {
    const char *text = nullptr;
    std::size_t size = 0;
    PyObject *value = nullptr;
    template <std::size_t N>
    piece(const char (&t)[N]) : text(t), size(N - 1) {}
    template <std::size_t N>
    piece(char (&)[N]) = delete;
    piece(nb::handle h) : value(h.ptr()) {}
};
nb::str fmt(std::initializer_list<piece> pieces);

// Sets the KeyError of `mapping[key]` for a missing key as the interpreter
// does: the key is the one argument, whatever it is (None, a tuple, ...).
void set_key_error(PyObject *key) noexcept;
[[noreturn]] inline void raise_key_error(nb::handle key) {
    set_key_error(key.ptr());
    raise_current();
}

// str(value), as the built-in gives it.
inline nb::str str_of(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr()))
        return nb::borrow<nb::str>(value);
    return nb::steal<nb::str>(check(PyObject_Str(value.ptr())).release());
}

// (a, b)
inline nb::object pair(nb::handle a, nb::handle b) {
    return check(PyTuple_Pack(2, a.ptr(), b.ptr()));
}

// getattr(obj, name, None)-like lookup that tells a missing attribute apart:
// returns an empty handle when `obj` has no attribute `name`; any other
// failure of the lookup propagates.
nb::object optional_attr(nb::handle obj, nb::handle name);
// The same for C-style callers: 1 and a new reference when found, 0 and
// nullptr when missing, -1 with the error set.
int lookup_optional_attr(PyObject *obj, PyObject *name, PyObject **out) noexcept;

// Py_XSETREF: replaces an owned reference, releasing the old one last.
inline void replace_ref(PyObject *&slot, PyObject *value) noexcept {
    PyObject *old = slot;
    slot = value;
    Py_XDECREF(old);
}

// callable(arg) through vectorcall, C API style (new reference or nullptr).
inline PyObject *call_one(PyObject *callable, PyObject *arg) noexcept {
    PyObject *argv[] = {nullptr, arg};
    return PyObject_Vectorcall(callable, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// `key in container`, through the container's own __contains__.
inline bool contains(nb::handle container, nb::handle key) {
    int rc = PyDict_CheckExact(container.ptr()) ? PyDict_Contains(container.ptr(), key.ptr())
                                                 : PySequence_Contains(container.ptr(), key.ptr());
    if (rc < 0)
        raise_current();
    return rc != 0;
}

// A key whose hashing and comparison run no Python code and cannot fail: an
// exact str, int, float, bool, bytes or None, or an exact tuple of such keys.
inline bool inert_scalar(PyObject *key) noexcept {
    PyTypeObject *t = Py_TYPE(key);
    return t == &PyUnicode_Type || t == &PyLong_Type || key == Py_None || t == &PyBool_Type ||
           t == &PyFloat_Type || t == &PyBytes_Type;
}
inline bool inert_key(PyObject *key) noexcept {
    if (inert_scalar(key))
        return true;
    if (!PyTuple_CheckExact(key))
        return false;
    for (Py_ssize_t i = 0, n = PyTuple_Size(key); i < n; ++i)
        if (!inert_scalar(PyTuple_GetItem(key, i)))
            return false;
    return true;
}

// `key in d` followed by `d[key]` in one lookup, where nothing can tell the
// difference: `container` an exact dict and `key` inert. Returns the value
// (borrowed), or nullptr when the key is absent or the shortcut does not
// apply; the caller then takes the steps one by one. An error is the one the
// first membership test would raise.
inline PyObject *inert_lookup(nb::handle container, nb::handle key) {
    if (!PyDict_CheckExact(container.ptr()) || !inert_key(key.ptr()))
        return nullptr;
    PyObject *v = PyDict_GetItemWithError(container.ptr(), key.ptr());
    if (!v && PyErr_Occurred())
        raise_current();
    return v;
}

// inert_lookup of the key (a, b), without making the tuple when a and b are
// inert scalars: the lookup keeps no reference to its key, so one tuple
// serves every call.
PyObject *inert_pair_lookup(nb::handle container, nb::handle a, nb::handle b);

// container[key]
inline nb::object getitem(nb::handle container, nb::handle key) {
    if (PyDict_CheckExact(container.ptr())) {
        // A plain dict has no __missing__: a miss is its KeyError.
        if (PyObject *v = PyDict_GetItemWithError(container.ptr(), key.ptr()))
            return nb::borrow(v);
        if (!PyErr_Occurred())
            set_key_error(key.ptr());
        raise_current();
    }
    return check(PyObject_GetItem(container.ptr(), key.ptr()));
}

inline void setitem(nb::handle container, nb::handle key, nb::handle value) {
    check(PyDict_CheckExact(container.ptr()) ? PyDict_SetItem(container.ptr(), key.ptr(), value.ptr())
                                             : PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()));
}

// The truth test of `if value:`.
inline bool truthy(nb::handle value) {
    int rc = PyObject_IsTrue(value.ptr());
    if (rc < 0)
        raise_current();
    return rc != 0;
}

// Calls `callable(*args)` through vectorcall.
template <typename... Args>
nb::object call(nb::handle callable, Args &&...args) {
    PyObject *argv[] = {nullptr, nb::handle(args).ptr()...};
    return check(PyObject_Vectorcall(callable.ptr(), argv + 1,
                                     sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr));
}

// Calls `callable(name1=value1, ...)` with interned keyword names and one
// keyword-names tuple per call site, as compiled Python code does.
template <fixed_string... Names, typename... Args>
nb::object call_kw(nb::handle callable, Args &&...values) {
    static_assert(sizeof...(Names) == sizeof...(Args), "one value per keyword");
    static PyObject *kwnames = PyTuple_Pack(sizeof...(Names), id<Names>().ptr()...);
    if (!kwnames)
        raise_current();
    PyObject *argv[] = {nullptr, nb::handle(values).ptr()...};
    return check(PyObject_Vectorcall(callable.ptr(), argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// Calls `obj.name(*args)` without creating a bound method.
template <typename... Args>
nb::object call_method(nb::handle obj, nb::handle name, Args &&...args) {
    PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    return check(PyObject_VectorcallMethod(
        name.ptr(), argv, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// A built-in by name (classmethod, isinstance, ...).
nb::object builtin(const char *name);

// `base[a]` or `base[a, b, ...]`, e.g. dict[str, Any] or Type[BaseTool].
nb::object subscript(nb::handle base, std::initializer_list<nb::handle> args);

// `a | b`, as an annotation's union is formed.
inline nb::object union_of(nb::handle a, nb::handle b) {
    return check(PyNumber_Or(a.ptr(), b.ptr()));
}

// `a <op> b` through the rich comparison, then its truth value; no identity
// shortcut (op is Py_EQ, Py_NE, ...).
inline bool compare(nb::handle a, nb::handle b, int op) {
    return truthy(check(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

// The next item of an iterator, or an empty handle when it is exhausted.
inline nb::object next_item(nb::handle iterator) {
    PyObject *item = PyIter_Next(iterator.ptr());
    if (!item && PyErr_Occurred())
        raise_current();
    return nb::steal(item);
}

// `first, second = pair`, with the interpreter's errors for other lengths.
void unpack2(nb::handle pair, nb::object &first, nb::object &second);

// Translates whatever C++ exception is in flight into a Python error. Used
// at every place where control returns to the interpreter, so that no C++
// exception ever crosses that boundary.
void set_error_from_exception() noexcept;

} // namespace rt
