// Creates classes the way a `class` statement does (the steps of
// types.new_class): bases resolved through __mro_entries__, the metaclass
// chosen and its __prepare__ namespace filled in body order, __orig_bases__
// recorded, then the metaclass called. So pydantic, ABCMeta, StrEnum and
// Generic see exactly what a Python class body would give them.
#pragma once

#include "runtime/function.h"

#include <initializer_list>
#include <string>

namespace rt {

class ClassBuilder {
public:
    // `class name(*bases, **kwds):` with `doc` as its docstring, in the module
    // whose namespace is `globals`.
    ClassBuilder(nb::handle globals, const char *name, std::initializer_list<nb::handle> bases,
                 const char *doc, nb::handle kwds = nb::handle());

    // `name: annotation`
    ClassBuilder &annotate(const char *name, nb::handle annotation);
    // `name = value`
    ClassBuilder &set(const char *name, nb::handle value);
    // `name: annotation = value`
    ClassBuilder &set(const char *name, nb::handle annotation, nb::handle value);

    // `def`: the function gets the qualified name `Class.name`; decorators
    // are applied innermost first, as written bottom-up above a `def`.
    ClassBuilder &def(FunctionSpec spec, std::initializer_list<nb::handle> decorators = {});

    nb::handle globals() const { return globals_; }
    nb::handle ns() const { return ns_; }

    // Calls the metaclass and returns the class.
    nb::object finish();

private:
    nb::object globals_;
    std::string name_;
    nb::object bases_;    // as written
    nb::object resolved_; // after __mro_entries__
    nb::object meta_;
    nb::object ns_;
    nb::object kwds_;
    nb::object annotations_;
};

// Applies `decorators` to `fn`, innermost first.
nb::object decorate(nb::object fn, std::initializer_list<nb::handle> decorators);

} // namespace rt
