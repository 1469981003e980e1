// The native coroutine: an operation declared as a coroutine is written as a
// C++20 coroutine returning rt::Task. Calling the operation returns a Python
// coroutine object of our own type (send/throw/close/__await__/am_send)
// that runs nothing until it is first sent to. `co_await` on any Python
// awaitable delegates to it exactly as `await` does in a Python coroutine.
//
// Python references that stay alive across a `co_await` must live where the
// cyclic garbage collector can see them: the bound arguments already do, and
// locals are declared as rt::local, which the coroutine object traverses.
#pragma once

#include "runtime/common.h"
#include "runtime/function.h"

#include <coroutine>

namespace rt {

struct CoroutineObject;

// The most parameters a coroutine operation may declare: the coroutine
// object holds its bound arguments inline.
constexpr Py_ssize_t kMaxCoroutineArgs = 8;
// The slots a first step may hand on to the body (Call::hand_on).
constexpr std::size_t kCarried = 2;

namespace detail {

// The inner awaitable of one `co_await`; the results live in the coroutine
// object, so that the collector sees them while the body is suspended.
struct Awaiter {
    PyObject *awaitable;
    CoroutineObject *owner;
    bool await_ready();
    void await_suspend(std::coroutine_handle<>) noexcept {}
    nb::object await_resume();
};

void *frame_alloc(std::size_t size);
void frame_free(void *p, std::size_t size) noexcept;

} // namespace detail

class Task {
public:
    struct promise_type {
        CoroutineObject *owner = nullptr;

        Task get_return_object() noexcept {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(nb::handle value) noexcept;
        void unhandled_exception() noexcept;
        detail::Awaiter await_transform(nb::handle awaitable) noexcept {
            return {awaitable.ptr(), owner};
        }

        static void *operator new(std::size_t n) { return detail::frame_alloc(n); }
        static void operator delete(void *p, std::size_t n) noexcept { detail::frame_free(p, n); }
    };
    using handle_type = std::coroutine_handle<promise_type>;

    explicit Task(handle_type h) noexcept : h_(h) {}
    Task(Task &&o) noexcept : h_(o.h_) { o.h_ = {}; }
    Task(const Task &) = delete;
    ~Task() {
        if (h_)
            h_.destroy();
    }
    handle_type release() noexcept {
        handle_type h = h_;
        h_ = {};
        return h;
    }

private:
    handle_type h_;
};

// A Python reference held by a coroutine body across suspension points. It
// registers itself with the running coroutine object, whose GC traversal
// visits it; outside a coroutine body it is a plain owning handle.
class local : public nb::object {
public:
    local() noexcept { link(); }
    local(nb::object o) noexcept : nb::object(std::move(o)) { link(); }
    local(nb::handle h) noexcept : nb::object(nb::borrow(h)) { link(); }
    local(const local &) = delete;
    local &operator=(const local &) = delete;
    ~local() { unlink(); }

    local &operator=(nb::object o) noexcept {
        nb::object::operator=(std::move(o));
        return *this;
    }

    // The coroutine object's list of live locals.
    local *next_root() const noexcept { return next_; }

private:
    void link() noexcept;
    void unlink() noexcept;
    CoroutineObject *owner_ = nullptr;
    local *prev_ = nullptr;
    local *next_ = nullptr;
};

// Creates the coroutine object for one call of a coroutine function; the
// bound arguments are copied into it. New reference, or nullptr with an
// error set.
// With `first`, no frame is made until the first step asks for the body.
PyObject *make_coroutine(PyObject *function, CoBody body, FirstStep first, PyObject *const *args,
                         Py_ssize_t nargs, PyObject *kwargs) noexcept;

// `co_return rt::none();` ends a coroutine that returns nothing.
inline nb::handle none() noexcept { return Py_None; }

void init_coroutine_type();

} // namespace rt
