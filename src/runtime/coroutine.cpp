#include "runtime/coroutine.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include <pthread.h>

// The sanitizer build differs only in this: recycled blocks are poisoned.
// Every free list and fast path is the same in both builds.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void) (addr), (void) (size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void) (addr), (void) (size))
#endif

namespace rt {

enum class State : unsigned char { Created, Suspended, Running, Finished };

struct CoroutineObject {
    PyObject_HEAD
    CoroutineObject *next_deferred; // in the free list or the dealloc queue
    PyObject *weakrefs;
    PyObject *function;
    PyObject *name;      // set only when assigned; otherwise the function's
    PyObject *qualname;
    PyObject *args[kMaxCoroutineArgs];
    Py_ssize_t nargs;
    PyObject *kwargs;
    Call call;
    CoBody body;
    FirstStep first;    // still to run at the first send; then cleared
    PyObject *carried[kCarried];
    Task::handle_type handle;
    State state;
    bool finalized;
    PyObject *yf;           // the inner awaitable's iterator we delegate to
    PyObject *yielded;      // what the body's await hands up to our caller
    PyObject *resume_value; // what the awaited iterator returned ...
    PyObject *resume_exc;   // ... or raised
    PyObject *result;       // the value of `co_return`
    PyObject *error;        // the exception that ended the body
    local *roots;           // the body's rt::local handles
};

namespace {

PyTypeObject *coroutine_type = nullptr;
PyObject *native_coroutine_type = nullptr; // types.CoroutineType
PyObject *generator_type = nullptr;        // types.GeneratorType
constexpr long kIterableCoroutine = 0x0100; // CO_ITERABLE_COROUTINE
// The coroutine whose body runs on this thread: its rt::local handles link
// to it. initial-exec keeps the access a plain load on the hot path.
__attribute__((tls_model("initial-exec"))) thread_local CoroutineObject *running = nullptr;

inline CoroutineObject *as_co(PyObject *o) { return (CoroutineObject *) o; }

// Coroutine objects of finished calls, kept for reuse: the hot operations
// create one per call. The collector keeps its "finalized" mark in the
// header, where a recycled object would carry it into its next life, and
// the limited API cannot clear it: an object the collector finalised is
// freed, never kept. Kept objects are poisoned for ASan past their header,
// so that the sanitizer build runs this same path.
constexpr int kObjectsKept = 64;
CoroutineObject *free_list = nullptr;
int free_objects = 0;
// The link stays unpoisoned: LeakSanitizer does not read poisoned memory.
constexpr std::size_t kBodyOffset = offsetof(CoroutineObject, weakrefs);
constexpr std::size_t kBodySize = sizeof(CoroutineObject) - kBodyOffset;

PyObject *new_coroutine_object() {
    if (CoroutineObject *co = free_list) {
        ASAN_UNPOISON_MEMORY_REGION((char *) co + kBodyOffset, kBodySize);
        free_list = co->next_deferred;
        --free_objects;
        PyObject *self = (PyObject *) co;
        std::memset((char *) co + sizeof(PyObject), 0, sizeof(CoroutineObject) - sizeof(PyObject));
        Py_SET_REFCNT(self, 1);
        PyObject_GC_Track(self);
        return self;
    }
    auto alloc = (allocfunc) PyType_GetSlot(coroutine_type, Py_tp_alloc);
    return alloc(coroutine_type, 0);
}

// Keeps a dead object for reuse, with the reference to its type it holds.
bool keep_for_reuse(CoroutineObject *co) {
    // The collector finalises through co_finalize, which sets `finalized`
    // first: without it, the header carries no mark.
    if (free_objects >= kObjectsKept || (co->finalized && PyObject_GC_IsFinalized((PyObject *) co)))
        return false;
    co->next_deferred = free_list;
    free_list = co;
    ++free_objects;
    ASAN_POISON_MEMORY_REGION((char *) co + kBodyOffset, kBodySize);
    return true;
}

void destroy_frame(CoroutineObject *co) noexcept {
    if (co->handle) {
        auto h = co->handle;
        co->handle = {};
        CoroutineObject *prev = running;
        running = co; // locals being destroyed unlink from this object
        h.destroy();
        running = prev;
    }
}

// The recursion limit counts levels, not bytes: the C stack a level takes
// varies with the build (a sanitizer's frames are several times larger) and
// threads may have small stacks. A step also refuses to start with less than
// a margin of this thread's stack left.
struct StackBound {
    char *limit = nullptr; // lowest address a step may start at
    bool known = false;
};
__attribute__((tls_model("initial-exec"))) thread_local StackBound stack_bound;

char *find_stack_limit() {
    stack_bound.known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return nullptr;
    void *low = nullptr;
    std::size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !low)
        return nullptr;
    std::size_t margin = std::min<std::size_t>(size / 4, std::size_t(1) << 20);
    stack_bound.limit = static_cast<char *>(low) + margin;
    return stack_bound.limit;
}

bool stack_exhausted() {
    char *limit = stack_bound.known ? stack_bound.limit : find_stack_limit();
    if (limit && static_cast<char *>(__builtin_frame_address(0)) < limit) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded in coroutine");
        return true;
    }
    return false;
}

PySendResult fail(PyObject *type, const char *message, PyObject **out) {
    PyErr_SetString(type, message);
    *out = nullptr;
    return PYGEN_ERROR;
}

// The body has ended. The frame goes while the coroutine still counts as
// running, so that code run by a release finds it busy.
PySendResult finish(CoroutineObject *co, PyObject **out) {
    destroy_frame(co);
    for (PyObject *&slot : co->carried)
        Py_CLEAR(slot);
    PyObject *exc = co->error;
    PyObject *result = co->result;
    co->error = nullptr;
    co->result = nullptr;
    co->state = State::Finished;
    if (exc) {
        Py_XDECREF(result);
        // A StopIteration escaping a coroutine would end its awaiter silently.
        if (PyErr_GivenExceptionMatches(exc, PyExc_StopIteration)) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
            PyObject *rt_exc = PyErr_GetRaisedException();
            PyException_SetCause(rt_exc, Py_NewRef(exc));
            PyException_SetContext(rt_exc, exc);
            exc = rt_exc;
        }
        PyErr_SetRaisedException(exc);
        *out = nullptr;
        return PYGEN_ERROR;
    }
    *out = result ? result : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Runs the body until it suspends or ends.
PySendResult run_body(CoroutineObject *co, PyObject **out) {
    CoroutineObject *prev = running;
    running = co;
    co->handle.resume();
    running = prev;
    if (co->handle.done())
        return finish(co, out);
    *out = co->yielded;
    co->yielded = nullptr;
    co->state = State::Suspended;
    return PYGEN_NEXT;
}

// The first send of an operation declared with a first step: when that
// answers, the coroutine ends without a frame ever made; otherwise the body
// is made and run from its start.
PySendResult first_step(CoroutineObject *co, PyObject **out) {
    FirstStep first = co->first;
    co->first = nullptr;
    CoroutineObject *prev = running;
    running = co;
    try {
        nb::object r = first(co->call);
        if (r.is_valid()) {
            co->result = r.release().ptr();
        } else {
            Task t = co->body(co->call);
            co->handle = t.release();
            co->handle.promise().owner = co;
        }
    } catch (...) {
        set_error_from_exception();
        co->error = PyErr_GetRaisedException();
    }
    running = prev;
    if (!co->handle)
        return finish(co, out);
    // Only a body resumes native code: the depth counts from here.
    if (Py_EnterRecursiveCall(" in coroutine")) {
        co->state = State::Created; // the body starts at its start on the next send
        *out = nullptr;
        return PYGEN_ERROR;
    }
    PySendResult r = run_body(co, out);
    Py_LeaveRecursiveCall();
    return r;
}

// StopIteration.value as the interpreter reads it: the stored field, not
// whatever a subclass makes of the attribute.
PyObject *stop_value = nullptr; // the descriptor of StopIteration.value
descrgetfunc get_stop_value = nullptr;

PyObject *value_of_stop(PyObject *stop) {
    return get_stop_value(stop_value, stop, (PyObject *) Py_TYPE(stop));
}

// The awaited iterator answered: hand the answer to the body, releasing
// the iterator first (the coroutine still counts as running).
PySendResult resume_after(CoroutineObject *co, PyObject *yf, PyObject **out) {
    Py_DECREF(yf);
    return run_body(co, out);
}

PySendResult send_step(CoroutineObject *co, PyObject *arg, PyObject **out) {
    PyObject *yf = co->yf;
    if (!yf)
        return run_body(co, out);
    PyObject *value = nullptr;
    PySendResult r = PyIter_Send(yf, arg, &value);
    if (r == PYGEN_NEXT) {
        co->state = State::Suspended;
        *out = value;
        return PYGEN_NEXT;
    }
    co->yf = nullptr;
    if (r == PYGEN_RETURN)
        co->resume_value = value;
    else
        co->resume_exc = PyErr_GetRaisedException();
    return resume_after(co, yf, out);
}

// Closes the inner iterator, as `await` does when GeneratorExit arrives.
int close_inner(PyObject *yf) {
    PyObject *meth = nullptr;
    if (lookup_optional_attr(yf, id<"close">().ptr(), &meth) < 0)
        return -1;
    if (!meth)
        return 0;
    PyObject *r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r)
        return -1;
    Py_DECREF(r);
    return 0;
}

// The arguments of throw(), as given: forwarded so to an awaited iterator,
// checked and made into one exception only where it is thrown in.
struct Thrown {
    PyObject *typ;
    PyObject *val; // or nullptr
    PyObject *tb;  // or nullptr
};

// The argument errors of throw(): raised by the call, nothing thrown in.
bool valid(const Thrown &t) {
    if (t.tb && t.tb != Py_None && !PyTraceBack_Check(t.tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return false;
    }
    if (PyExceptionInstance_Check(t.typ)) {
        if (t.val && t.val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        return true;
    }
    if (PyExceptionClass_Check(t.typ))
        return true;
    PyObject *tn = PyType_GetName(Py_TYPE(t.typ));
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %U", tn);
    Py_XDECREF(tn);
    return false;
}

// The exception a valid throw() throws in. A class is instantiated as the
// interpreter normalises it; when that fails, its failure is thrown instead.
PyObject *thrown_exception(const Thrown &t) {
    PyObject *exc;
    if (PyExceptionInstance_Check(t.typ)) {
        exc = Py_NewRef(t.typ);
    } else {
        PyObject *val = t.val == Py_None ? nullptr : t.val;
        int is = val && PyExceptionInstance_Check(val)
                     ? PyObject_IsSubclass((PyObject *) Py_TYPE(val), t.typ)
                     : 0;
        if (is > 0)
            exc = Py_NewRef(val);
        else if (is < 0)
            exc = nullptr;
        else if (!val)
            exc = PyObject_CallNoArgs(t.typ);
        else if (PyTuple_Check(val))
            exc = PyObject_Call(t.typ, val, nullptr);
        else
            exc = rt::call_one(t.typ, val);
        if (!exc)
            return PyErr_GetRaisedException();
    }
    if (t.tb && t.tb != Py_None)
        PyException_SetTraceback(exc, t.tb); // cannot fail: checked by valid()
    return exc;
}

// Calls the awaited iterator's throw as the interpreter does: with the
// arguments that were given.
PyObject *forward_throw(PyObject *meth, const Thrown &t) {
    if (!t.val)
        return rt::call_one(meth, t.typ);
    PyObject *args[] = {t.typ, t.val, t.tb};
    return PyObject_Vectorcall(meth, args, t.tb ? 3 : 2, nullptr);
}

// Throws in where the body waits. An error of throw()'s own arguments is
// raised with the coroutine left as it was.
PySendResult throw_step(CoroutineObject *co, const Thrown &t, PyObject **out) {
    PyObject *yf = co->yf;
    if (yf && PyErr_GivenExceptionMatches(t.typ, PyExc_GeneratorExit)) {
        if (!valid(t)) {
            co->state = State::Suspended;
            *out = nullptr;
            return PYGEN_ERROR;
        }
        co->yf = nullptr;
        if (close_inner(yf) < 0)
            co->resume_exc = PyErr_GetRaisedException();
        else
            co->resume_exc = thrown_exception(t);
        return resume_after(co, yf, out);
    }
    if (yf) {
        PyObject *meth = nullptr;
        int found = lookup_optional_attr(yf, id<"throw">().ptr(), &meth);
        if (found < 0) {
            co->yf = nullptr;
            co->resume_exc = PyErr_GetRaisedException();
            return resume_after(co, yf, out);
        }
        if (found > 0) {
            PyObject *r = forward_throw(meth, t);
            if (r) {
                Py_DECREF(meth);
                co->state = State::Suspended; // still delegating
                *out = r;
                return PYGEN_NEXT;
            }
            co->yf = nullptr;
            PyObject *raised = PyErr_GetRaisedException();
            if (PyErr_GivenExceptionMatches(raised, PyExc_StopIteration)) {
                co->resume_value = value_of_stop(raised);
                if (!co->resume_value)
                    co->resume_exc = PyErr_GetRaisedException();
                Py_DECREF(raised);
            } else {
                co->resume_exc = raised;
            }
            Py_DECREF(meth);
            return resume_after(co, yf, out);
        }
    }
    if (!valid(t)) {
        co->state = State::Suspended;
        *out = nullptr;
        return PYGEN_ERROR;
    }
    if (yf) {
        co->yf = nullptr;
        co->resume_exc = thrown_exception(t);
        return resume_after(co, yf, out);
    }
    co->resume_exc = thrown_exception(t);
    return run_body(co, out);
}

// The one gate of every step (send, throw, close, next, await, finalise):
// it checks the state and holds the coroutine running until the step is
// over, including the lookups and releases around the awaited iterator, so
// that a re-entrant call is refused and never resumes the body. Each step
// that runs a body counts against the recursion limit: a chain of native
// coroutines resumes on the C stack with no Python frame between them (a
// first step that answers resumes nothing). With `thrown` the step
// is a throw; otherwise `arg` is sent.
PySendResult step(CoroutineObject *co, PyObject *arg, const Thrown *thrown, PyObject **out) {
    State was = co->state;
    if (was == State::Running)
        return fail(PyExc_ValueError, "coroutine already executing", out);
    if (was == State::Finished) {
        if (thrown && !valid(*thrown)) {
            *out = nullptr;
            return PYGEN_ERROR;
        }
        return fail(PyExc_RuntimeError, "cannot reuse already awaited coroutine", out);
    }
    if (was == State::Created) {
        if (thrown && !valid(*thrown)) {
            *out = nullptr;
            return PYGEN_ERROR;
        }
        if (!thrown && arg != Py_None)
            return fail(PyExc_TypeError, "can't send non-None value to a just-started coroutine", out);
    }
    if (stack_exhausted()) {
        *out = nullptr;
        return PYGEN_ERROR;
    }
    if (was == State::Created && !thrown && co->first) {
        co->state = State::Running;
        return first_step(co, out); // counts its depth once it starts the body
    }
    if (Py_EnterRecursiveCall(" in coroutine")) {
        *out = nullptr;
        return PYGEN_ERROR;
    }
    co->state = State::Running;
    PySendResult r;
    if (was == State::Created && thrown) {
        // Thrown in before the first step: it ends the body at its start,
        // and comes out as it went in.
        PyObject *exc = thrown_exception(*thrown);
        destroy_frame(co);
        co->state = State::Finished;
        PyErr_SetRaisedException(exc);
        *out = nullptr;
        r = PYGEN_ERROR;
    } else if (was == State::Created) {
        r = run_body(co, out);
    } else {
        r = thrown ? throw_step(co, *thrown, out) : send_step(co, arg, out);
    }
    Py_LeaveRecursiveCall();
    return r;
}

PySendResult co_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return step(as_co(self), arg ? arg : Py_None, nullptr, out);
}

// The StopIteration of a result: StopIteration(value), made by the exact
// built-in type's own new and init, as calling the type does, then raised
// as the interpreter raises it (with the exception being handled, if any,
// as its context).
newfunc stop_new = nullptr;
initproc stop_init = nullptr;

void set_stop_iteration(PyObject *value) {
    PyObject *args = PyTuple_Pack(1, value);
    if (!args)
        return;
    PyObject *exc = stop_new((PyTypeObject *) PyExc_StopIteration, args, nullptr);
    if (exc && stop_init(exc, args, nullptr) < 0)
        Py_CLEAR(exc);
    Py_DECREF(args);
    if (!exc)
        return;
    // PyErr_SetObject chains the exception being handled as the context;
    // with none, raising the instance as it stands is the same.
    if (PyObject *handled = PyErr_GetHandledException()) {
        Py_DECREF(handled);
        PyErr_SetObject(PyExc_StopIteration, exc);
        Py_DECREF(exc);
    } else {
        PyErr_SetRaisedException(exc);
    }
}

// The value or StopIteration of a step, as a generator's send gives it.
PyObject *finish_with(PySendResult r, PyObject *value) {
    if (r == PYGEN_NEXT)
        return value;
    if (r == PYGEN_RETURN) {
        if (value == Py_None)
            PyErr_SetNone(PyExc_StopIteration);
        else
            set_stop_iteration(value);
        Py_DECREF(value);
    }
    return nullptr;
}

PyObject *co_send(PyObject *self, PyObject *arg) {
    PyObject *value = nullptr;
    PySendResult r = step(as_co(self), arg, nullptr, &value);
    return finish_with(r, value);
}

// The interpreter's `await` drives objects other than its own coroutines
// through tp_iternext.
PyObject *co_iternext(PyObject *self) {
    PyObject *value = nullptr;
    PySendResult r = step(as_co(self), Py_None, nullptr, &value);
    if (r != PYGEN_RETURN)
        return r == PYGEN_NEXT ? value : nullptr;
    if (value != Py_None) // a NULL return without an error is StopIteration(None)
        set_stop_iteration(value);
    Py_DECREF(value);
    return nullptr;
}

// Accepts throw(value) and the deprecated throw(type[, value[, traceback]]).
PyObject *co_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        if (nargs > 3)
            PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        else
            PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, "
                     "use the single-arg signature instead.",
                     1) < 0)
        return nullptr;
    Thrown t{args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr};
    PyObject *value = nullptr;
    PySendResult r = step(as_co(self), nullptr, &t, &value);
    return finish_with(r, value);
}

PyObject *co_close(PyObject *self, PyObject *) {
    CoroutineObject *co = as_co(self);
    if (co->state == State::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (co->state != State::Suspended) {
        // Nothing has run, or everything has.
        co->state = State::Running;
        destroy_frame(co);
        co->state = State::Finished;
        Py_RETURN_NONE;
    }
    PyObject *exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc)
        return nullptr;
    Thrown t{exc, nullptr, nullptr};
    PyObject *value = nullptr;
    PySendResult r = step(co, nullptr, &t, &value);
    Py_DECREF(exc);
    if (r == PYGEN_NEXT) {
        Py_DECREF(value);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        // 3.13 hands the return value back; 3.12 drops it.
        if (Py_Version >= 0x030D0000)
            return value;
        Py_DECREF(value);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
        PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject *co_await_method(PyObject *self, PyObject *) { return Py_NewRef(self); }

// `await` on a coroutine that is suspended in an await of its own would
// take it over from its awaiter.
PyObject *co_await_self(PyObject *self) {
    if (as_co(self)->state == State::Suspended) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

PyObject *co_get_name(PyObject *self, void *) {
    CoroutineObject *co = as_co(self);
    if (co->name)
        return Py_NewRef(co->name);
    return PyObject_GetAttr(co->function, id<"__name__">().ptr());
}
int co_set_name(PyObject *self, PyObject *v, void *) {
    if (!v || !PyUnicode_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    rt::replace_ref(as_co(self)->name, Py_NewRef(v));
    return 0;
}
PyObject *co_get_qualname(PyObject *self, void *) {
    CoroutineObject *co = as_co(self);
    if (co->qualname)
        return Py_NewRef(co->qualname);
    return PyObject_GetAttr(co->function, id<"__qualname__">().ptr());
}
int co_set_qualname(PyObject *self, PyObject *v, void *) {
    if (!v || !PyUnicode_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    rt::replace_ref(as_co(self)->qualname, Py_NewRef(v));
    return 0;
}
PyObject *co_get_running(PyObject *self, void *) {
    return PyBool_FromLong(as_co(self)->state == State::Running);
}
PyObject *co_get_suspended(PyObject *self, void *) {
    return PyBool_FromLong(as_co(self)->state == State::Suspended);
}
PyObject *co_get_await(PyObject *self, void *) {
    PyObject *yf = as_co(self)->yf;
    return Py_NewRef(yf ? yf : Py_None);
}
PyObject *co_get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyObject *co_repr(PyObject *self) {
    PyObject *q = co_get_qualname(self, nullptr);
    if (!q)
        return nullptr;
    PyObject *r = PyUnicode_FromFormat("<coroutine object %U at %p>", q, self);
    Py_DECREF(q);
    return r;
}

void co_finalize(PyObject *self) {
    CoroutineObject *co = as_co(self);
    if (co->finalized)
        return;
    co->finalized = true;
    if (co->state == State::Finished)
        return;
    PyObject *saved = PyErr_GetRaisedException();
    if (co->state == State::Created) {
        co->state = State::Running; // what the warning runs finds it busy
        PyObject *q = co_get_qualname(self, nullptr);
        if (q) {
            if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", q) < 0)
                PyErr_WriteUnraisable(self);
            Py_DECREF(q);
        } else {
            PyErr_WriteUnraisable(self);
        }
        co->state = State::Running;
        destroy_frame(co);
        co->state = State::Finished;
    } else if (co->state == State::Suspended) {
        PyObject *r = co_close(self, nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(saved);
}

int co_traverse(PyObject *self, visitproc visit, void *arg) {
    CoroutineObject *co = as_co(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(co->function);
    Py_VISIT(co->name);
    Py_VISIT(co->qualname);
    for (Py_ssize_t i = 0; i < co->nargs; ++i)
        Py_VISIT(co->args[i]);
    Py_VISIT(co->kwargs);
    Py_VISIT(co->yf);
    Py_VISIT(co->yielded);
    Py_VISIT(co->resume_value);
    Py_VISIT(co->resume_exc);
    Py_VISIT(co->result);
    Py_VISIT(co->error);
    for (PyObject *slot : co->carried)
        Py_VISIT(slot);
    for (local *l = co->roots; l; l = l->next_root())
        Py_VISIT(l->ptr());
    return 0;
}

int co_clear(PyObject *self) {
    CoroutineObject *co = as_co(self);
    Py_CLEAR(co->name);
    Py_CLEAR(co->qualname);
    for (Py_ssize_t i = 0; i < co->nargs; ++i)
        Py_CLEAR(co->args[i]);
    Py_CLEAR(co->kwargs);
    Py_CLEAR(co->yf);
    Py_CLEAR(co->yielded);
    Py_CLEAR(co->resume_value);
    Py_CLEAR(co->resume_exc);
    Py_CLEAR(co->result);
    Py_CLEAR(co->error);
    for (PyObject *&slot : co->carried)
        Py_CLEAR(slot);
    for (local *l = co->roots; l; l = l->next_root()) {
        nb::object dropped = std::move(*static_cast<nb::object *>(l));
        (void) dropped;
    }
    return 0;
}

// Releasing a chain of coroutines nests one dealloc in the next, on the C
// stack; past a depth the rest wait in a list that the outermost dealloc
// works through, as the interpreter's own trashcan does.
constexpr int kDeallocDepth = 64;
int dealloc_depth = 0;
bool draining = false;
CoroutineObject *deferred = nullptr;

void co_dealloc(PyObject *self) {
    CoroutineObject *co = as_co(self);
    if (dealloc_depth >= kDeallocDepth) {
        PyObject_GC_UnTrack(self);
        co->next_deferred = deferred;
        deferred = co;
        return;
    }
    if (!co->finalized && co->state != State::Finished) {
        // Finalise with a reference of our own, as the interpreter does for
        // a dropped coroutine; the last release then lands here again.
        ++dealloc_depth;
        Py_INCREF(self);
        co_finalize(self);
        Py_DECREF(self);
        --dealloc_depth;
    } else {
        PyTypeObject *tp = Py_TYPE(self);
        ++dealloc_depth;
        PyObject_GC_UnTrack(self);
        if (co->weakrefs)
            PyObject_ClearWeakRefs(self);
        co->state = State::Running;
        destroy_frame(co);
        co_clear(self);
        Py_CLEAR(co->function);
        if (!keep_for_reuse(co)) {
            auto free_fn = (freefunc) PyType_GetSlot(tp, Py_tp_free);
            free_fn(self);
            Py_DECREF(tp);
        }
        --dealloc_depth;
    }
    if (dealloc_depth == 0 && !draining) {
        draining = true;
        while (CoroutineObject *next = deferred) {
            deferred = next->next_deferred;
            PyObject_GC_Track((PyObject *) next);
            co_dealloc((PyObject *) next);
        }
        draining = false;
    }
}

PyMethodDef co_methods[] = {
    {"send", (PyCFunction) co_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", (PyCFunction) (void (*)()) co_throw, METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next "
     "iterated value or raise\nStopIteration."},
    {"close", (PyCFunction) co_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    // Called directly, __await__ hands out the iterator whatever the state,
    // as CPython's does; only the `await` expression refuses a second awaiter.
    {"__await__", (PyCFunction) co_await_method, METH_NOARGS | METH_COEXIST,
     "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef co_getset[] = {
    {"__name__", co_get_name, co_set_name, nullptr, nullptr},
    {"__qualname__", co_get_qualname, co_set_qualname, nullptr, nullptr},
    {"cr_running", co_get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", co_get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", co_get_await, nullptr, nullptr, nullptr},
    {"cr_frame", co_get_none, nullptr, nullptr, nullptr},
    {"cr_code", co_get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef co_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroutineObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot co_slots[] = {
    {Py_tp_dealloc, (void *) co_dealloc},
    {Py_tp_finalize, (void *) co_finalize},
    {Py_tp_traverse, (void *) co_traverse},
    {Py_tp_clear, (void *) co_clear},
    {Py_tp_repr, (void *) co_repr},
    {Py_tp_iternext, (void *) co_iternext},
    {Py_tp_methods, (void *) co_methods},
    {Py_tp_getset, (void *) co_getset},
    {Py_tp_members, (void *) co_members},
    {Py_am_await, (void *) co_await_self},
    {Py_tp_iter, (void *) PyObject_SelfIter},
    {Py_am_send, (void *) co_am_send},
    {0, nullptr},
};

PyType_Spec co_spec = {
    "kest_plugin.coroutine",
    (int) sizeof(CoroutineObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    co_slots,
};

int is_iterable_coroutine(PyObject *gen) {
    PyObject *code = PyObject_GetAttr(gen, id<"gi_code">().ptr());
    if (!code)
        return -1;
    PyObject *flags = PyObject_GetAttr(code, id<"co_flags">().ptr());
    Py_DECREF(code);
    if (!flags)
        return -1;
    long f = PyLong_AsLong(flags);
    Py_DECREF(flags);
    if (f == -1 && PyErr_Occurred())
        return -1;
    return (f & kIterableCoroutine) != 0;
}

// The iterator that `await awaitable` drives, as the interpreter finds it.
PyObject *awaitable_iter(PyObject *o) {
    PyTypeObject *tp = Py_TYPE(o);
    if (tp == coroutine_type) {
        if (as_co(o)->state == State::Suspended) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        return Py_NewRef(o);
    }
    if ((PyObject *) tp == native_coroutine_type) {
        PyObject *inner = PyObject_GetAttr(o, id<"cr_await">().ptr());
        if (!inner)
            return nullptr;
        Py_DECREF(inner);
        if (inner != Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        return Py_NewRef(o);
    }
    if ((PyObject *) tp == generator_type) {
        // A generator made awaitable by types.coroutine.
        int iterable = is_iterable_coroutine(o);
        if (iterable < 0)
            return nullptr;
        if (iterable)
            return Py_NewRef(o);
    }
    auto getter = (unaryfunc) PyType_GetSlot(tp, Py_am_await);
    if (!getter) {
        PyObject *tn = PyType_GetName(tp);
        PyErr_Format(PyExc_TypeError, "object %U can't be used in 'await' expression", tn);
        Py_XDECREF(tn);
        return nullptr;
    }
    PyObject *it = getter(o);
    if (!it)
        return nullptr;
    PyTypeObject *itp = Py_TYPE(it);
    if (itp == coroutine_type || (PyObject *) itp == native_coroutine_type) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(it)) {
        PyObject *tn = PyType_GetName(itp);
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%U'", tn);
        Py_XDECREF(tn);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

// Frames of finished coroutines are plain memory, kept for reuse: the hot
// operations create one per call. Kept blocks are poisoned for ASan, so
// that the sanitizer build runs this same path and still sees a stale use.
struct FreeFrame {
    FreeFrame *next;
};
constexpr std::size_t kFrameQuantum = 64;
constexpr std::size_t kFrameClasses = 32;
constexpr int kFramesKept = 32;
FreeFrame *free_frames[kFrameClasses];
int free_counts[kFrameClasses];

} // namespace

namespace detail {

void *frame_alloc(std::size_t size) {
    std::size_t cls = (size + kFrameQuantum - 1) / kFrameQuantum;
    if (cls < kFrameClasses && free_frames[cls]) {
        FreeFrame *f = free_frames[cls];
        ASAN_UNPOISON_MEMORY_REGION(f + 1, cls * kFrameQuantum - sizeof(FreeFrame));
        free_frames[cls] = f->next;
        --free_counts[cls];
        return f;
    }
    return ::operator new(cls * kFrameQuantum);
}

void frame_free(void *p, std::size_t size) noexcept {
    std::size_t cls = (size + kFrameQuantum - 1) / kFrameQuantum;
    if (cls < kFrameClasses && free_counts[cls] < kFramesKept) {
        FreeFrame *f = static_cast<FreeFrame *>(p);
        f->next = free_frames[cls];
        free_frames[cls] = f;
        ++free_counts[cls];
        ASAN_POISON_MEMORY_REGION(f + 1, cls * kFrameQuantum - sizeof(FreeFrame));
        return;
    }
    ::operator delete(p);
}

bool Awaiter::await_ready() {
    PyObject *it = awaitable_iter(awaitable);
    if (!it) {
        owner->resume_exc = PyErr_GetRaisedException();
        return true;
    }
    // The first step of an await always sends None.
    PyObject *value = nullptr;
    PySendResult r = PyIter_Send(it, Py_None, &value);
    if (r == PYGEN_NEXT) {
        owner->yf = it;
        owner->yielded = value;
        return false;
    }
    Py_DECREF(it);
    if (r == PYGEN_RETURN)
        owner->resume_value = value;
    else
        owner->resume_exc = PyErr_GetRaisedException();
    return true;
}

nb::object Awaiter::await_resume() {
    if (PyObject *exc = owner->resume_exc) {
        owner->resume_exc = nullptr;
        PyErr_SetRaisedException(exc);
        raise_current();
    }
    PyObject *value = owner->resume_value;
    owner->resume_value = nullptr;
    return nb::steal(value ? value : Py_NewRef(Py_None));
}

} // namespace detail

void Task::promise_type::return_value(nb::handle value) noexcept {
    rt::replace_ref(owner->result, Py_NewRef(value.ptr()));
}

void Task::promise_type::unhandled_exception() noexcept {
    set_error_from_exception();
    rt::replace_ref(owner->error, PyErr_GetRaisedException());
}

void local::link() noexcept {
    CoroutineObject *co = running;
    if (!co)
        return;
    owner_ = co;
    next_ = co->roots;
    if (next_)
        next_->prev_ = this;
    co->roots = this;
}

void local::unlink() noexcept {
    if (!owner_)
        return;
    if (prev_)
        prev_->next_ = next_;
    else
        owner_->roots = next_;
    if (next_)
        next_->prev_ = prev_;
    owner_ = nullptr;
}

void init_coroutine_type() {
    if (coroutine_type)
        return;
    coroutine_type = (PyTypeObject *) check(PyType_FromSpec(&co_spec)).release().ptr();
    native_coroutine_type =
        nb::getattr(nb::module_::import_("types"), id<"CoroutineType">()).release().ptr();
    generator_type = nb::getattr(nb::module_::import_("types"), id<"GeneratorType">()).release().ptr();
    stop_value = nb::getattr(nb::handle(PyExc_StopIteration), id<"value">()).release().ptr();
    get_stop_value = (descrgetfunc) PyType_GetSlot(Py_TYPE(stop_value), Py_tp_descr_get);
    stop_new = (newfunc) PyType_GetSlot((PyTypeObject *) PyExc_StopIteration, Py_tp_new);
    stop_init = (initproc) PyType_GetSlot((PyTypeObject *) PyExc_StopIteration, Py_tp_init);
    if (!get_stop_value || !stop_new || !stop_init)
        raise(PyExc_SystemError, "StopIteration cannot be made or read");
}

PyObject *make_coroutine(PyObject *function, CoBody body, FirstStep first, PyObject *const *args,
                         Py_ssize_t nargs, PyObject *kwargs) noexcept {
    if (nargs > kMaxCoroutineArgs) { // refused where the operation is declared
        PyErr_SetString(PyExc_SystemError, "coroutine function with too many parameters");
        return nullptr;
    }
    PyObject *self = new_coroutine_object();
    if (!self)
        return nullptr;
    CoroutineObject *co = as_co(self);
    new (&co->call) Call();
    new (&co->handle) Task::handle_type();
    co->function = Py_NewRef(function);
    co->nargs = nargs;
    for (Py_ssize_t i = 0; i < nargs; ++i)
        co->args[i] = Py_NewRef(args[i]);
    co->kwargs = Py_XNewRef(kwargs);
    co->call.args = co->args;
    co->call.kwargs = co->kwargs;
    co->call.function = co->function;
    co->call.carry = co->carried;
    co->body = body;
    co->state = State::Created;
    if (first) {
        co->first = first;
        return self;
    }
    try {
        Task t = body(co->call);
        co->handle = t.release();
        co->handle.promise().owner = co;
    } catch (...) {
        set_error_from_exception();
        co->state = State::Finished;
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

} // namespace rt
