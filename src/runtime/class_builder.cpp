/*
 * Runs a class body by hand: the constructor settles bases, metaclass and namespace, and finish
 * hands them to the metaclass. In between, annotate, set and def write straight into the shared
 * ns_, so the order of calls is the order a metaclass sees. Python errors leave as C++ exceptions.
 */
#include "runtime/class_builder.h"

namespace rt {

ClassBuilder::ClassBuilder(nb::handle globals, const char *name,
                           std::initializer_list<nb::handle> bases, const char *doc,
                           nb::handle kwds)
    : globals_(nb::borrow(globals)), name_(name) {
    nb::object types = nb::module_::import_("types");
    nb::list written;
    for (nb::handle b : bases)
        written.append(b);
    bases_ = nb::tuple(written);
    resolved_ = call(nb::getattr(types, id<"resolve_bases">()), bases_);
    kwds_ = kwds.is_valid() ? call(nb::handle((PyObject *) &PyDict_Type), kwds) : nb::object(nb::dict());
    // prepare_class picks the most derived metaclass and calls __prepare__.
    nb::object prepared = check(PyObject_Call(
        nb::getattr(types, id<"prepare_class">()).ptr(),
        nb::make_tuple(nb::str(name), resolved_).ptr(), kwds_.ptr()));
    meta_ = prepared[0];
    ns_ = prepared[1];
    // These are the keywords without `metaclass`, which prepare_class takes out, so finish does
    // not pass it on.
    kwds_ = prepared[2];

    PyObject *module = PyDict_GetItemWithError(globals.ptr(), id<"__name__">().ptr());
    if (!module)
        raise(PyExc_SystemError, "class created outside a module");
    setitem(ns_, id<"__module__">(), module);
    setitem(ns_, id<"__qualname__">(), nb::str(name));
    if (doc)
        setitem(ns_, id<"__doc__">(), nb::str(doc));
}

ClassBuilder &ClassBuilder::annotate(const char *name, nb::handle annotation) {
    // The dict is made at the first annotation, so a class without any gets no __annotations__
    // entry from here.
    if (!annotations_.is_valid()) {
        annotations_ = nb::dict();
        setitem(ns_, id<"__annotations__">(), annotations_);
    }
    setitem(annotations_, nb::str(name), annotation);
    return *this;
}

ClassBuilder &ClassBuilder::set(const char *name, nb::handle value) {
    setitem(ns_, nb::str(name), value);
    return *this;
}

ClassBuilder &ClassBuilder::set(const char *name, nb::handle annotation, nb::handle value) {
    set(name, value);
    return annotate(name, annotation);
}

nb::object decorate(nb::object fn, std::initializer_list<nb::handle> decorators) {
    // Walks from the last decorator to the first: {a, b} gives a(b(fn)).
    for (auto it = decorators.end(); it != decorators.begin();) {
        --it;
        fn = call(*it, fn);
    }
    return fn;
}

ClassBuilder &ClassBuilder::def(FunctionSpec spec, std::initializer_list<nb::handle> decorators) {
    // This local string owns the text spec.qualname points to, so it must outlive the
    // make_function call.
    std::string qualname = name_ + "." + spec.name;
    spec.qualname = qualname.c_str();
    // Read before spec is moved from.
    const char *name = spec.name;
    nb::object fn = make_function(std::move(spec), globals_);
    return set(name, decorate(std::move(fn), decorators));
}

nb::object ClassBuilder::finish() {
    // Bases that resolve to themselves leave no record; Generic[T], which resolves to Generic,
    // does.
    if (!bases_.equal(resolved_))
        setitem(ns_, id<"__orig_bases__">(), bases_);
    return check(PyObject_Call(meta_.ptr(),
                               nb::make_tuple(nb::str(name_.c_str()), resolved_, ns_).ptr(),
                               kwds_.ptr()));
}

} // namespace rt
