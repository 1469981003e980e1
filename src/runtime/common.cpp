#include "runtime/common.h"

#include <cstring>
#include <exception>
#include <new>
#include <unordered_map>

namespace rt {

void raise(PyObject *type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    raise_current();
}

void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    raise_current();
}

// A literal piece as a str, made once per literal. The entry is taken only
// when its text is still the literal's, so a piece whose characters do not
// outlive the call can never be answered with another's text.
static PyObject *literal(const piece &p) {
    static std::unordered_map<const char *, PyObject *> made;
    auto [it, fresh] = made.try_emplace(p.text, nullptr);
    if (!fresh) {
        Py_ssize_t size = 0;
        const char *kept = PyUnicode_AsUTF8AndSize(it->second, &size);
        if (kept && (std::size_t) size == p.size && std::memcmp(kept, p.text, p.size) == 0)
            return Py_NewRef(it->second);
        PyErr_Clear();
        return PyUnicode_FromStringAndSize(p.text, (Py_ssize_t) p.size);
    }
    PyObject *text = PyUnicode_FromStringAndSize(p.text, (Py_ssize_t) p.size);
    if (!text) {
        made.erase(it);
        return nullptr;
    }
    PyUnicode_InternInPlace(&text);
    it->second = Py_NewRef(text);
    return text;
}

nb::str fmt(std::initializer_list<piece> pieces) {
    static PyObject *empty = PyUnicode_InternFromString("");
    PyObject *text = Py_NewRef(empty);
    for (const piece &p : pieces) {
        PyObject *part = p.text ? literal(p) : PyObject_Format(p.value, empty);
        PyObject *joined = part ? PyUnicode_Concat(text, part) : nullptr;
        Py_XDECREF(part);
        Py_DECREF(text);
        if (!joined)
            raise_current();
        text = joined;
    }
    return nb::steal<nb::str>(text);
}

PyObject *inert_pair_lookup(nb::handle container, nb::handle a, nb::handle b) {
    static PyObject *key = nullptr;
    static bool busy = false; // a colliding stored key's __eq__ may call back in
    if (!PyDict_CheckExact(container.ptr()) || !inert_scalar(a.ptr()) || !inert_scalar(b.ptr()) || busy)
        return nullptr;
    // Later interpreters may keep a tuple's hash in the tuple, which refilling
    // would leave stale: there the key is made for each lookup.
    static const bool refill = Py_Version < 0x030E0000;
    if (!refill) {
        nb::object fresh = pair(a, b);
        PyObject *v = PyDict_GetItemWithError(container.ptr(), fresh.ptr());
        if (!v && PyErr_Occurred())
            raise_current();
        return v;
    }
    if (key && Py_REFCNT(key) != 1)
        replace_ref(key, nullptr); // kept by someone who saw it: theirs now, items and all
    if (!key && !(key = PyTuple_New(2)))
        raise_current();
    // Only ours (one reference), so the tuple may be filled in place.
    if (PyTuple_SetItem(key, 0, Py_NewRef(a.ptr())) < 0 || PyTuple_SetItem(key, 1, Py_NewRef(b.ptr())) < 0)
        raise_current();
    busy = true;
    PyObject *v = PyDict_GetItemWithError(container.ptr(), key);
    if (Py_REFCNT(key) == 1) {
        // Emptied again, so the tuple keeps nothing alive between calls.
        PyTuple_SetItem(key, 0, nullptr);
        PyTuple_SetItem(key, 1, nullptr);
    }
    busy = false;
    if (!v && PyErr_Occurred())
        raise_current();
    return v;
}

void set_key_error(PyObject *key) noexcept {
    // A bare key would be spread into the arguments (a tuple) or dropped (None).
    if (PyObject *args = PyTuple_Pack(1, key)) {
        PyErr_SetObject(PyExc_KeyError, args);
        Py_DECREF(args);
    }
}

nb::object builtin(const char *name) {
    nb::object builtins = nb::module_::import_("builtins");
    return nb::getattr(builtins, name);
}

nb::object subscript(nb::handle base, std::initializer_list<nb::handle> args) {
    if (args.size() == 1)
        return getitem(base, *args.begin());
    nb::object key = check(PyTuple_New((Py_ssize_t) args.size()));
    Py_ssize_t i = 0;
    for (nb::handle a : args)
        PyTuple_SetItem(key.ptr(), i++, Py_NewRef(a.ptr()));
    return getitem(base, key);
}

// getattr(obj, name, default)'s own lookup, which spares making the
// AttributeError of a missing name where the type allows: public from 3.13,
// under its former name in 3.12. Found when the interpreter has it.
extern "C" {
[[gnu::weak]] int PyObject_GetOptionalAttr(PyObject *, PyObject *, PyObject **);
[[gnu::weak]] int _PyObject_LookupAttr(PyObject *, PyObject *, PyObject **);
}

int lookup_optional_attr(PyObject *obj, PyObject *name, PyObject **out) noexcept {
    static auto lookup = PyObject_GetOptionalAttr ? PyObject_GetOptionalAttr : _PyObject_LookupAttr;
    if (lookup)
        return lookup(obj, name, out);
    *out = PyObject_GetAttr(obj, name);
    if (*out)
        return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return -1;
    PyErr_Clear();
    return 0;
}

nb::object optional_attr(nb::handle obj, nb::handle name) {
    PyObject *found = nullptr;
    if (lookup_optional_attr(obj.ptr(), name.ptr(), &found) < 0)
        raise_current();
    return nb::steal(found);
}

void unpack2(nb::handle pair, nb::object &first, nb::object &second) {
    // The items of a dict are exact 2-tuples: no iterator needed.
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_Size(pair.ptr()) == 2) {
        first = nb::borrow(PyTuple_GetItem(pair.ptr(), 0));
        second = nb::borrow(PyTuple_GetItem(pair.ptr(), 1));
        return;
    }
    nb::object it = check(PyObject_GetIter(pair.ptr()));
    nb::object *slots[] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        nb::object value = next_item(it);
        if (!value.is_valid())
            raise(PyExc_ValueError,
                  fmt({"not enough values to unpack (expected 2, got ", nb::int_(i), ")"}));
        *slots[i] = std::move(value);
    }
    if (next_item(it).is_valid())
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
}

void set_error_from_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        // nanobind's own typed errors (a failed cast, a missing key, ...)
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_Format(PyExc_SystemError, "internal error: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "internal error: unknown C++ exception");
    }
}

} // namespace rt
