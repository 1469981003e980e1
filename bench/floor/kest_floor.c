/* Bench-only: the least native code that serves a cached pipeline or builder,
 * built against the full C API of the interpreter that runs the bench (never
 * shipped). `aget(h, chatbot_id, model_id)` returns an awaitable that does
 * nothing until it is driven, then forms the key, reads `h._pipeline_cache`
 * once and answers with one lookup; `builder(h, chatbot_id)` does the same in
 * `h._builders`. Hits only: a miss raises LookupError. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

typedef struct {
    PyObject_HEAD
    PyObject *handler;
    PyObject *chatbot_id;
    PyObject *model_id;
} Hit;

static PyObject *cache_name, *builders_name;
static Hit *spare; /* one finished object kept for the next call */
static PyObject *scratch_key;

static PyObject *hit_next(PyObject *op) {
    Hit *self = (Hit *) op;
    if (!self->handler) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return NULL;
    }
    PyObject *model = PyObject_Str(self->model_id);
    if (!model)
        return NULL;
    /* The lookup keeps no reference to its key: one tuple, filled in place,
     * serves every call that finds it free. */
    PyObject *key;
#if PY_VERSION_HEX >= 0x030E0000
    /* There a tuple keeps its first hash: a refilled one would be stale. */
    const int refill = 0;
#else
    const int refill = 1;
#endif
    if (refill && scratch_key && Py_REFCNT(scratch_key) == 1) {
        key = Py_NewRef(scratch_key);
        PyTuple_SET_ITEM(key, 0, Py_NewRef(self->chatbot_id));
        PyTuple_SET_ITEM(key, 1, model);
    } else {
        key = PyTuple_Pack(2, self->chatbot_id, model);
        Py_DECREF(model);
        if (!key)
            return NULL;
        if (refill && !scratch_key)
            scratch_key = Py_NewRef(key);
    }
    PyObject *cache = PyObject_GetAttr(self->handler, cache_name);
    PyObject *value = cache ? Py_XNewRef(PyDict_GetItemWithError(cache, key)) : NULL;
    if (cache && !value && !PyErr_Occurred())
        PyErr_SetObject(PyExc_LookupError, key);
    Py_XDECREF(cache);
    if (key == scratch_key && Py_REFCNT(key) == 2) {
        Py_CLEAR(PyTuple_GET_ITEM(key, 0));
        Py_CLEAR(PyTuple_GET_ITEM(key, 1));
    }
    Py_DECREF(key);
    Py_CLEAR(self->handler);
    if (!value)
        return NULL;
    /* The interpreter reads the result back from StopIteration.value; each
     * await gets a fresh StopIteration(value), made by the type's own new and
     * init as calling it does, raised with the handled exception, if any, as
     * its context (with none, the instance is raised as it stands). */
    PyTypeObject *stop_type = (PyTypeObject *) PyExc_StopIteration;
    PyObject *args = PyTuple_Pack(1, value);
    Py_DECREF(value);
    if (!args)
        return NULL;
    PyObject *stop = stop_type->tp_new(stop_type, args, NULL);
    if (stop && stop_type->tp_init(stop, args, NULL) < 0)
        Py_CLEAR(stop);
    Py_DECREF(args);
    if (!stop)
        return NULL;
    PyObject *handled = PyErr_GetHandledException();
    if (handled) {
        Py_DECREF(handled);
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    } else {
        PyErr_SetRaisedException(stop);
    }
    return NULL;
}

static PyObject *hit_await(PyObject *self) { return Py_NewRef(self); }

static void hit_dealloc(PyObject *op) {
    Hit *self = (Hit *) op;
    Py_CLEAR(self->handler);
    Py_CLEAR(self->chatbot_id);
    Py_CLEAR(self->model_id);
    if (!spare) {
        spare = self;
        return;
    }
    PyObject_Free(self);
}

static PyAsyncMethods hit_async = {.am_await = hit_await};

static PyTypeObject HitType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "kest_floor.Hit",
    .tp_basicsize = sizeof(Hit),
    .tp_dealloc = hit_dealloc,
    .tp_as_async = &hit_async,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = hit_next,
};

static PyObject *aget(PyObject *mod, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "aget(handler, chatbot_id, model_id)");
        return NULL;
    }
    Hit *self = spare;
    if (self) {
        spare = NULL;
        PyObject_Init((PyObject *) self, &HitType);
    } else if (!(self = PyObject_New(Hit, &HitType))) {
        return NULL;
    }
    self->handler = Py_NewRef(args[0]);
    self->chatbot_id = Py_NewRef(args[1]);
    self->model_id = Py_NewRef(args[2]);
    return (PyObject *) self;
}

static PyObject *builder(PyObject *mod, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "builder(handler, chatbot_id)");
        return NULL;
    }
    PyObject *builders = PyObject_GetAttr(args[0], builders_name);
    if (!builders)
        return NULL;
    PyObject *value = Py_XNewRef(PyDict_GetItemWithError(builders, args[1]));
    if (!value && !PyErr_Occurred())
        PyErr_SetObject(PyExc_LookupError, args[1]);
    Py_DECREF(builders);
    return value;
}

static PyMethodDef methods[] = {
    {"aget", (PyCFunction) (void (*)(void)) aget, METH_FASTCALL, NULL},
    {"builder", (PyCFunction) (void (*)(void)) builder, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "kest_floor", NULL, -1, methods};

PyMODINIT_FUNC PyInit_kest_floor(void) {
    if (PyType_Ready(&HitType) < 0)
        return NULL;
    cache_name = PyUnicode_InternFromString("_pipeline_cache");
    builders_name = PyUnicode_InternFromString("_builders");
    if (!cache_name || !builders_name)
        return NULL;
    return PyModule_Create(&module);
}
