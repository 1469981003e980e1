#include "runtime/coroutine.h"

#include <cstring>
#include <new>

namespace rt {

constexpr Py_ssize_t kMaxArgs = 8;

enum class State : unsigned char { Created, Suspended, Running, Finished };

struct CoroutineObject {
    PyObject_HEAD
    PyObject *weakrefs;
    PyObject *function;
    PyObject *name;      // set only when assigned; otherwise the function's
    PyObject *qualname;
    PyObject *args[kMaxArgs];
    Py_ssize_t nargs;
    PyObject *kwargs;
    Call call;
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
    CoroutineObject *next_free;
};

namespace {

PyTypeObject *coroutine_type = nullptr;
PyObject *native_coroutine_type = nullptr; // types.CoroutineType
// The coroutine whose body runs on this thread: its rt::local handles link
// to it. initial-exec keeps the access a plain load on the hot path.
__attribute__((tls_model("initial-exec"))) thread_local CoroutineObject *running = nullptr;

inline CoroutineObject *as_co(PyObject *o) { return (CoroutineObject *) o; }

// Coroutine objects of finished calls, kept for reuse: the hot operations
// create one per call.
constexpr int kObjectsKept = 64;
CoroutineObject *free_list = nullptr;
int free_objects = 0;

PyObject *new_coroutine_object() {
#if !defined(__SANITIZE_ADDRESS__)
    if (CoroutineObject *co = free_list) {
        free_list = co->next_free;
        --free_objects;
        PyObject *self = (PyObject *) co;
        std::memset((char *) co + sizeof(PyObject), 0, sizeof(CoroutineObject) - sizeof(PyObject));
        Py_SET_REFCNT(self, 1);
        PyObject_GC_Track(self);
        return self;
    }
#endif
    auto alloc = (allocfunc) PyType_GetSlot(coroutine_type, Py_tp_alloc);
    return alloc(coroutine_type, 0);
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

// Runs the body until it suspends or ends. NEXT: *out is what it yields.
// RETURN: *out is its result. ERROR: an exception is set.
PySendResult resume(CoroutineObject *co, PyObject **out) {
    co->state = State::Running;
    CoroutineObject *prev = running;
    running = co;
    co->handle.resume();
    running = prev;
    if (!co->handle.done()) {
        co->state = State::Suspended;
        *out = co->yielded;
        co->yielded = nullptr;
        return PYGEN_NEXT;
    }
    co->state = State::Finished;
    destroy_frame(co);
    if (co->error) {
        PyObject *exc = co->error;
        co->error = nullptr;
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
    *out = co->result ? co->result : Py_NewRef(Py_None);
    co->result = nullptr;
    return PYGEN_RETURN;
}

// Resumes the body with the exception that is currently set.
PySendResult resume_with_error(CoroutineObject *co, PyObject **out) {
    co->resume_exc = PyErr_GetRaisedException();
    return resume(co, out);
}

PySendResult already_running(PyObject **out) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    *out = nullptr;
    return PYGEN_ERROR;
}

PySendResult co_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    CoroutineObject *co = as_co(self);
    switch (co->state) {
        case State::Running:
            return already_running(out);
        case State::Finished:
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            *out = nullptr;
            return PYGEN_ERROR;
        case State::Created:
            if (arg && arg != Py_None) {
                PyErr_SetString(PyExc_TypeError,
                                "can't send non-None value to a just-started coroutine");
                *out = nullptr;
                return PYGEN_ERROR;
            }
            return resume(co, out);
        case State::Suspended:
            break;
    }
    if (!co->yf)
        return resume(co, out);
    co->state = State::Running;
    PyObject *value = nullptr;
    PySendResult r = PyIter_Send(co->yf, arg ? arg : Py_None, &value);
    co->state = State::Suspended;
    if (r == PYGEN_NEXT) {
        *out = value;
        return PYGEN_NEXT;
    }
    Py_CLEAR(co->yf);
    if (r == PYGEN_RETURN) {
        co->resume_value = value;
        return resume(co, out);
    }
    return resume_with_error(co, out);
}

// The value of StopIteration for a result, as a generator's return sets it.
PyObject *finish_with(PySendResult r, PyObject *value) {
    if (r == PYGEN_NEXT)
        return value;
    if (r == PYGEN_RETURN) {
        if (value == Py_None) {
            PyErr_SetNone(PyExc_StopIteration);
        } else {
            PyObject *exc = rt::call_one(PyExc_StopIteration, value);
            if (exc) {
                PyErr_SetObject(PyExc_StopIteration, exc);
                Py_DECREF(exc);
            }
        }
        Py_DECREF(value);
    }
    return nullptr;
}

PyObject *co_send(PyObject *self, PyObject *arg) {
    PyObject *value = nullptr;
    PySendResult r = co_am_send(self, arg, &value);
    return finish_with(r, value);
}

// The StopIteration that hands a result to an `await` in Python code. The
// interpreter's await drives objects other than its own coroutines through
// tp_iternext and only reads the exception's value back, dropping it at
// once; one instance is kept and reused whenever nothing else holds it.
PyObject *spare_stop = nullptr;
PyObject *stop_value = nullptr;       // the descriptor of StopIteration.value
descrsetfunc set_stop_value = nullptr; // ... and its setter, taken once

// The spare can be raised again when nobody else holds it; whatever was
// attached to it while it travelled (a traceback, a context) is dropped.
bool spare_is_free() {
    if (!spare_stop || Py_REFCNT(spare_stop) != 1)
        return false;
    PyObject *tb = PyException_GetTraceback(spare_stop);
    if (tb) {
        Py_DECREF(tb);
        if (PyException_SetTraceback(spare_stop, Py_None) < 0)
            return false;
    }
    PyException_SetContext(spare_stop, nullptr);
    PyException_SetCause(spare_stop, nullptr);
    return true;
}

PyObject *co_iternext(PyObject *self) {
    PyObject *value = nullptr;
    PySendResult r = co_am_send(self, Py_None, &value);
    if (r != PYGEN_RETURN)
        return r == PYGEN_NEXT ? value : nullptr;
    if (value == Py_None) {
        // A NULL return without an error is StopIteration(None) to the caller.
        Py_DECREF(value);
        return nullptr;
    }
    if (spare_is_free() && set_stop_value(stop_value, spare_stop, value) == 0) {
        Py_DECREF(value);
        PyErr_SetRaisedException(Py_NewRef(spare_stop));
        return nullptr;
    }
    PyErr_Clear();
    PyObject *exc = call_one(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (!exc)
        return nullptr;
    if (!spare_stop)
        spare_stop = Py_NewRef(exc);
    PyErr_SetRaisedException(exc);
    return nullptr;
}

// Closes the inner iterator, as `await` does when GeneratorExit arrives.
// Missing attribute: *out = nullptr and 0; failure: -1.
int optional_attr(PyObject *obj, PyObject *name, PyObject **out) {
    *out = PyObject_GetAttr(obj, name);
    if (*out)
        return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return -1;
    PyErr_Clear();
    return 0;
}

int close_inner(PyObject *yf) {
    PyObject *meth = nullptr;
    if (optional_attr(yf, id<"close">().ptr(), &meth) < 0)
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

// Throws `exc` (a normalised exception) in at the point where the body waits.
PySendResult throw_into(CoroutineObject *co, PyObject *exc, PyObject **out) {
    switch (co->state) {
        case State::Running:
            Py_DECREF(exc);
            return already_running(out);
        case State::Created:
        case State::Finished:
            // Nothing runs: the exception comes straight back out.
            co->state = State::Finished;
            destroy_frame(co);
            PyErr_SetRaisedException(exc);
            *out = nullptr;
            return PYGEN_ERROR;
        case State::Suspended:
            break;
    }
    if (co->yf) {
        PyObject *yf = co->yf;
        co->yf = nullptr;
        if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
            co->state = State::Running;
            int rc = close_inner(yf);
            co->state = State::Suspended;
            Py_DECREF(yf);
            if (rc < 0) {
                Py_DECREF(exc);
                return resume_with_error(co, out);
            }
        } else {
            PyObject *meth = nullptr;
            if (optional_attr(yf, id<"throw">().ptr(), &meth) < 0) {
                Py_DECREF(yf);
                Py_DECREF(exc);
                return resume_with_error(co, out);
            }
            if (meth) {
                co->state = State::Running;
                PyObject *r = rt::call_one(meth, exc);
                co->state = State::Suspended;
                Py_DECREF(meth);
                Py_DECREF(exc);
                if (r) {
                    co->yf = yf; // still delegating
                    *out = r;
                    return PYGEN_NEXT;
                }
                Py_DECREF(yf);
                if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    PyObject *stop = PyErr_GetRaisedException();
                    PyObject *value = PyObject_GetAttrString(stop, "value");
                    Py_DECREF(stop);
                    if (!value)
                        return resume_with_error(co, out);
                    co->resume_value = value;
                    return resume(co, out);
                }
                return resume_with_error(co, out);
            }
            Py_DECREF(yf);
        }
    }
    co->resume_exc = exc;
    return resume(co, out);
}

// Accepts throw(value) and the deprecated throw(type[, value[, traceback]]).
PyObject *normalise_thrown(PyObject *const *args, Py_ssize_t nargs) {
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : nullptr;
    PyObject *tb = nargs > 2 ? args[2] : nullptr;
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, "
                     "use the single-arg signature instead.",
                     1) < 0)
        return nullptr;
    if (tb == Py_None)
        tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *exc;
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        if (val && PyObject_IsInstance(val, typ) == 1)
            exc = Py_NewRef(val);
        else if (!val || val == Py_None)
            exc = PyObject_CallNoArgs(typ);
        else if (PyTuple_Check(val))
            exc = PyObject_Call(typ, val, nullptr);
        else
            exc = rt::call_one(typ, val);
        if (!exc)
            return nullptr;
    } else {
        PyObject *tn = PyType_GetName(Py_TYPE(typ));
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from "
                     "BaseException, not %U",
                     tn);
        Py_XDECREF(tn);
        return nullptr;
    }
    if (tb && PyException_SetTraceback(exc, tb) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    return exc;
}

PyObject *co_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        if (nargs > 3)
            PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    PyObject *exc = normalise_thrown(args, nargs);
    if (!exc)
        return nullptr;
    PyObject *value = nullptr;
    PySendResult r = throw_into(as_co(self), exc, &value);
    return finish_with(r, value);
}

PyObject *co_close(PyObject *self, PyObject *) {
    CoroutineObject *co = as_co(self);
    if (co->state == State::Running) {
        PyObject *unused;
        already_running(&unused);
        return nullptr;
    }
    if (co->state != State::Suspended) {
        co->state = State::Finished;
        destroy_frame(co);
        Py_RETURN_NONE;
    }
    PyObject *exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc)
        return nullptr;
    PyObject *value = nullptr;
    PySendResult r = throw_into(co, exc, &value);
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

PyObject *co_await_self(PyObject *self) { return Py_NewRef(self); }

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
        PyObject *q = co_get_qualname(self, nullptr);
        if (q) {
            if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", q) < 0)
                PyErr_WriteUnraisable(self);
            Py_DECREF(q);
        } else {
            PyErr_WriteUnraisable(self);
        }
        co->state = State::Finished;
        destroy_frame(co);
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
    for (local *l = co->roots; l; l = l->next_root()) {
        nb::object dropped = std::move(*static_cast<nb::object *>(l));
        (void) dropped;
    }
    return 0;
}

void co_dealloc(PyObject *self) {
    CoroutineObject *co = as_co(self);
    PyTypeObject *tp = Py_TYPE(self);
    if (!co->finalized && co->state != State::Finished) {
        // Finalise with a reference of our own, as the interpreter does for
        // a dropped coroutine; the last release then lands here again.
        Py_INCREF(self);
        co_finalize(self);
        Py_DECREF(self);
        return;
    }
    PyObject_GC_UnTrack(self);
    if (co->weakrefs)
        PyObject_ClearWeakRefs(self);
    destroy_frame(co);
    co_clear(self);
    Py_CLEAR(co->function);
#if !defined(__SANITIZE_ADDRESS__)
    // Kept for the next call, with the reference to its type it still holds.
    if (free_objects < kObjectsKept) {
        co->next_free = free_list;
        free_list = co;
        ++free_objects;
        return;
    }
#endif
    auto free_fn = (freefunc) PyType_GetSlot(tp, Py_tp_free);
    free_fn(self);
    Py_DECREF(tp);
}

PyMethodDef co_methods[] = {
    {"send", (PyCFunction) co_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", (PyCFunction) (void (*)()) co_throw, METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next "
     "iterated value or raise\nStopIteration."},
    {"close", (PyCFunction) co_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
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

// The iterator that `await awaitable` drives, as the interpreter finds it.
PyObject *awaitable_iter(PyObject *o) {
    PyTypeObject *tp = Py_TYPE(o);
    if (tp == coroutine_type || (PyObject *) tp == native_coroutine_type)
        return Py_NewRef(o);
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

// Frames of finished coroutines are kept for reuse: the hot operations
// create one per call.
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
#if !defined(__SANITIZE_ADDRESS__)
    if (cls < kFrameClasses && free_frames[cls]) {
        FreeFrame *f = free_frames[cls];
        free_frames[cls] = f->next;
        --free_counts[cls];
        return f;
    }
#endif
    return ::operator new(cls * kFrameQuantum);
}

void frame_free(void *p, std::size_t size) noexcept {
    std::size_t cls = (size + kFrameQuantum - 1) / kFrameQuantum;
#if !defined(__SANITIZE_ADDRESS__)
    if (cls < kFrameClasses && free_counts[cls] < kFramesKept) {
        FreeFrame *f = static_cast<FreeFrame *>(p);
        f->next = free_frames[cls];
        free_frames[cls] = f;
        ++free_counts[cls];
        return;
    }
#endif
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
    stop_value = nb::getattr(nb::handle(PyExc_StopIteration), id<"value">()).release().ptr();
    set_stop_value = (descrsetfunc) PyType_GetSlot(Py_TYPE(stop_value), Py_tp_descr_set);
    if (!set_stop_value)
        raise(PyExc_SystemError, "StopIteration.value cannot be set");
}

PyObject *make_coroutine(PyObject *function, CoBody body, PyObject *const *args,
                         Py_ssize_t nargs, PyObject *kwargs) noexcept {
    if (nargs > kMaxArgs) {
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
    co->state = State::Created;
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
