// The handler's guards: they absorb exceptions of the Exception family only
// and let everything else (cancellation, GeneratorExit, KeyboardInterrupt)
// pass. While a guard's handler runs, the caught exception is the one being
// handled, so that traceback.format_exc() and implicit chaining see it as
// they would inside an `except Exception` block.
#pragma once

#include "runtime/common.h"

#include <exception>
#include <new>

namespace rt {

// Does a guard absorb this error?
inline bool absorbs(const nb::python_error &e) { return e.matches(PyExc_Exception); }

// For the lifetime of this object, `e` is the exception being handled.
class handling {
public:
    explicit handling(const nb::python_error &e) : saved_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(e.value().ptr());
    }
    ~handling() {
        PyErr_SetHandledException(saved_);
        Py_XDECREF(saved_);
    }
    handling(const handling &) = delete;
    handling &operator=(const handling &) = delete;

private:
    PyObject *saved_;
};

// The exception's text, as `f"{e}"` gives it.
inline nb::str text_of(const nb::python_error &e) { return fmt({e.value()}); }

// A C++ failure that is not a Python error, as the Python error a guard
// sees: std::bad_alloc is MemoryError, anything else RuntimeError.
inline void set_error_from_cpp() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const nb::builtin_exception &) {
        set_error_from_exception();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// The handler of a guard, called inside `catch (...)`: the failure in flight,
// a C++ one translated first, goes to `on_error(e)` with the exception being
// handled when it is of the Exception family, and propagates otherwise. A
// coroutine body that awaits inside its guard writes the try/catch itself
// and hands the handler here.
template <typename OnError>
void absorb_caught(OnError &&on_error) {
    try {
        throw;
    } catch (nb::python_error &e) {
        if (!absorbs(e))
            throw;
        handling h(e);
        on_error(e);
    } catch (...) {
        set_error_from_cpp();
        nb::python_error e;
        if (!absorbs(e))
            throw e;
        handling h(e);
        on_error(e);
    }
}

// Runs `body`; an Exception-family failure goes to `on_error(e)` with the
// exception being handled; any other failure propagates unchanged.
template <typename Body, typename OnError>
void guarded(Body &&body, OnError &&on_error) {
    try {
        body();
    } catch (...) {
        absorb_caught(on_error);
    }
}

} // namespace rt
