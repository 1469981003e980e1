// The native function type: a callable built from one declaration (name,
// qualified name, parameters, annotations, defaults, documentation and a C++
// body) that binds its arguments exactly as a Python `def` does, binds as a
// method, and carries the attributes that introspection expects of a
// function (__signature__, __annotations__, __globals__, __dict__, ...).
#pragma once

#include "runtime/common.h"

#include <vector>

namespace rt {

class Task;
struct Call;

using Body = nb::object (*)(Call &);
using CoBody = Task (*)(Call &);
// The synchronous first step of a coroutine operation, run at its first
// send: a result answers it with no coroutine frame made; an empty object
// starts the body, which finds what the step handed on in Call::carried.
using FirstStep = nb::object (*)(Call &);

// One parameter of a declaration. Only the kinds the library uses exist:
// positional-or-keyword parameters (with an optional trailing default) and
// one variadic keyword parameter.
struct Param {
    const char *name;
    nb::object annotation;    // empty handle: not annotated
    nb::object default_value; // empty handle: required
    bool var_keyword = false;
};

inline Param arg(const char *name) { return {name, {}, {}}; }
inline Param arg(const char *name, nb::handle annotation) {
    return {name, nb::borrow(annotation), {}};
}
inline Param arg(const char *name, nb::handle annotation, nb::handle default_value) {
    return {name, nb::borrow(annotation), nb::borrow(default_value)};
}
// `name=default`, not annotated
inline Param defaulted(const char *name, nb::handle default_value) {
    return {name, {}, nb::borrow(default_value)};
}
// `**name: annotation`
inline Param kwargs(const char *name, nb::handle annotation) {
    return {name, nb::borrow(annotation), {}, true};
}

struct FunctionSpec {
    const char *name;
    const char *qualname = nullptr; // defaults to `name`
    const char *doc = nullptr;
    std::vector<Param> params = {};
    nb::object returns = {};        // empty handle: no "return" annotation
    Body body = nullptr;            // a plain function ...
    CoBody coroutine = nullptr;     // ... or a coroutine function
    FirstStep first_step = nullptr; // with `coroutine`: what its first send tries first
    nb::object closure = {};        // values the body reads through Call::closure()
};

// Creates the function. `globals` is the namespace of the defining module:
// it becomes __globals__, gives __module__, and serves Call::global().
nb::object make_function(FunctionSpec spec, nb::handle globals);

// Is `obj` a function of this type?
bool is_function(nb::handle obj);
// ... and one whose body is `body`? (A function's body never changes.)
bool has_body(PyObject *obj, Body body) noexcept;

// The bound arguments of one call, as the body sees them.
struct Call {
    PyObject *const *args = nullptr; // one reference per positional-or-keyword parameter
    PyObject *kwargs = nullptr;      // the variadic keyword dict; nullptr when it would be empty
    PyObject *function = nullptr;
    PyObject **carry = nullptr;      // a coroutine's slots from its first step to its body

    nb::handle operator[](std::size_t i) const { return args[i]; }
    // In a first step: hands `o` to the body (slot `i` < kCarried).
    void hand_on(std::size_t i, nb::object o) const { replace_ref(carry[i], o.release().ptr()); }
    nb::handle carried(std::size_t i) const { return carry[i]; }
    nb::handle closure(std::size_t i) const;
    nb::handle globals() const;

    // A module-level name as the body's module holds it at this moment,
    // falling back to the built-ins; NameError as Python gives it.
    nb::object global(nb::handle name) const;

    template <fixed_string S>
    nb::object global() const { return global(id<S>()); }
};

// The body of a declaration without behaviour (an abstract operation): it
// binds its arguments like any call, does nothing and returns None.
inline nb::object nothing(Call &) { return nb::none(); }

void init_function_type();

} // namespace rt
