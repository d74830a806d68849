// The host test double. Written from the declarations in m_pd.h and
// s_stuff.h only; it implements just what the plug-ins call.
#include "host_double.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

// Pd 0.54's headers gave each signal its channels (s_nchans) and renamed
// s_vecsize to s_nalloc; the double builds against either.
#define HOST_DOUBLE_SIGNAL_CHANNELS (PD_MAJOR_VERSION > 0 || PD_MINOR_VERSION >= 54)

// ---- the host's global symbols ----
extern "C" {
// These built-in symbols are compared by address, as in sel == &s_signal, so there must be one
// object per name. State's constructor enters them in the symbol table, which makes
// gensym("signal") return &s_signal itself.
t_symbol s_pointer = {"pointer", nullptr, nullptr};
t_symbol s_float = {"float", nullptr, nullptr};
t_symbol s_symbol = {"symbol", nullptr, nullptr};
t_symbol s_bang = {"bang", nullptr, nullptr};
t_symbol s_list = {"list", nullptr, nullptr};
t_symbol s_anything = {"anything", nullptr, nullptr};
t_symbol s_signal = {"signal", nullptr, nullptr};
t_symbol s__N = {"#N", nullptr, nullptr};
t_symbol s__X = {"#X", nullptr, nullptr};
t_symbol s_x = {"x", nullptr, nullptr};
t_symbol s_y = {"y", nullptr, nullptr};
t_symbol s_ = {"", nullptr, nullptr};
}

// A method bound to a selector, with its argument type codes as registered, without the closing
// A_NULL. No codes means that the function takes the object alone.
struct Method {
    t_method fn = nullptr;
    std::vector<int> codes;
};

// Completes the class type that plug-ins handle through a pointer. The methods map can use symbol
// addresses as keys because gensym gives one address per name. Float and bang handlers are kept
// outside the map, and send() looks at them first.
struct _class {
    std::string name;
    t_newmethod newmethod = nullptr;
    t_method freemethod = nullptr;
    size_t size = 0;
    std::vector<int> args;
    std::map<t_symbol *, Method> methods;
    t_method floatmethod = nullptr;
    t_method bangmethod = nullptr;
    bool mainsignalin = false;
    t_symbol *help = nullptr;
};

// The index counts the owner's outlets of both kinds, signal and message, in order of creation. An
// outlet created with a null type symbol has an empty type.
struct _outlet {
    t_object *owner;
    int index;
    std::string type;
};

struct _inlet {
    bool signal;
};

// A one-shot timer: run_clocks() clears set before it calls fn, and due has a meaning only while
// set is true.
struct _clock {
    void *owner;
    t_method fn;
    bool set = false;
    std::chrono::steady_clock::time_point due;
};

namespace {

using clock_type = std::chrono::steady_clock;

struct ChainEntry {
    std::vector<t_int> words;  // words[0] is the routine, then its n values
};

// What the double keeps about an object beside the plug-in's own struct. Outlets and inlets sit
// behind unique_ptr so that the pointers handed to the plug-in stay good when the vectors grow.
// The signals point into ins and outs, and chain words may hold the same addresses, so those
// buffers must not be resized between a dsp pass and perform().
struct ObjectInfo {
    t_class *cls;
    std::vector<std::unique_ptr<_outlet>> outlets;
    std::vector<std::unique_ptr<_inlet>> inlets;
    int signal_inlets = 0;
    std::vector<std::vector<float>> ins, outs;
    std::vector<t_signal> signals;
    std::vector<ChainEntry> chain;
};

struct PollEntry {
    int fd;
    t_fdpollfn fn;
    void *ptr;
    // Identifies this registration rather than its descriptor number, which the system can hand
    // out again after a close. pump() uses it to drop events meant for an earlier registration.
    unsigned long generation;
};

// Everything the double knows, in one object. The host lock covers the tables, while queue_mutex
// covers console, outlet_messages and violations. Where both are needed, the host lock is taken
// first.
struct State {
    pthread_mutex_t lock;
    // Atomic: every thread asks whether it holds the lock (Guard) while
    // another may be taking or dropping it.
    std::atomic<pthread_t> owner{};
    // A separate flag because pthread_t has no portable value that means no thread.
    std::atomic<bool> owned{false};

    std::unordered_map<std::string, t_symbol *> symbols;
    std::map<std::string, t_class *> classes;
    std::map<t_object *, ObjectInfo> objects;
    std::map<void *, size_t> allocations;
    std::vector<_clock *> clocks;
    std::vector<PollEntry> polls;
    unsigned long poll_generation = 0;

    std::vector<host::ConsoleLine> console;
    std::vector<host::OutletMessage> outlet_messages;
    std::vector<std::string> violations;

    // Guards the three queues above, which a misbehaving thread may touch
    // without the host lock; the misuse is reported, not raced on.
    std::mutex queue_mutex;

    // The object whose dsp method is running, otherwise null. dsp_addv() and signal_setmultiout()
    // get no object argument and find their target here.
    t_object *dsp_target = nullptr;
    bool in_perform = false;

    State()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        // With an error-checking mutex, a second lock by the same thread returns EDEADLK instead
        // of hanging the test, and sys_lock() turns that into a violation.
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_init(&lock, &attr);
        pthread_mutexattr_destroy(&attr);
        // Without these entries gensym() would create a second symbol for names such as "signal",
        // and the comparisons by address would fail.
        for (t_symbol *s : {&s_pointer, &s_float, &s_symbol, &s_bang, &s_list, &s_anything,
                            &s_signal, &s__N, &s__X, &s_x, &s_y, &s_})
            symbols[s->s_name] = s;
    }
};

State &state()
{
    static State *s = new State;  // never destroyed: worker threads may outlive main's statics
    return *s;
}

bool holds_lock()
{
    State &st = state();
    return st.owned && pthread_equal(st.owner, pthread_self());
}

// Takes queue_mutex, which is not recursive, so a caller must not hold it already. That is why
// record_console() and record_outlet() make their checks before they lock the queue.
void violation(const std::string &what)
{
    // Called with the lock held, or from places that cannot take it; the
    // vector is only read by the test thread after threads are quiet.
    std::lock_guard<std::mutex> q(state().queue_mutex);
    state().violations.push_back(what);
}

// Takes the host lock unless this thread already holds it.
struct Guard {
    bool taken;
    // taken remembers whether this guard did the locking. A nested guard, for example in pd_free()
    // called from destroy(), therefore leaves the release to the outer one.
    Guard() : taken(!holds_lock())
    {
        if (taken) sys_lock();
    }
    ~Guard()
    {
        if (taken) sys_unlock();
    }
};

void require_lock(const char *call)
{
    if (!holds_lock()) violation(std::string(call) + " called without the host lock");
}

// Text that does not fit in MAXPDSTRING bytes, terminator included, is cut off by vsnprintf.
std::string vformat(const char *fmt, va_list ap)
{
    char buf[MAXPDSTRING];
    vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

void record_console(const char *call, host::ConsoleLine::Kind kind, const void *object,
                    const std::string &text)
{
    require_lock(call);
    std::lock_guard<std::mutex> q(state().queue_mutex);
    state().console.push_back({kind, text, object});
    if (getenv("HOST_DOUBLE_VERBOSE"))
        fprintf(stderr, "%s%s\n", kind == host::ConsoleLine::error ? "error: " : "", text.c_str());
}

// Returns null for an object that pd_new() did not make or that has been freed. The pointer stays
// good while other objects come and go, since map nodes do not move, and ends when pd_free()
// erases the entry.
ObjectInfo *info(const t_object *obj)
{
    auto it = state().objects.find(const_cast<t_object *>(obj));
    return it == state().objects.end() ? nullptr : &it->second;
}

// Collects type codes up to the closing A_NULL, which every registration must therefore pass. The
// arguments A_SYMBOL, A_DEFFLOAT, A_NULL give two codes; a first code of A_NULL gives none and
// reads nothing from ap.
std::vector<int> read_codes(int first, va_list ap)
{
    std::vector<int> codes;
    for (int c = first; c != A_NULL; c = va_arg(ap, int)) codes.push_back(c);
    return codes;
}

void record_outlet(t_outlet *o, const char *selector, std::vector<host::Atom> atoms)
{
    require_lock("outlet");
    if (state().in_perform) violation("outlet message sent from inside a perform routine");
    std::lock_guard<std::mutex> q(state().queue_mutex);
    state().outlet_messages.push_back({o->owner, o->index, selector, std::move(atoms)});
}

// Any atom that is not a symbol is read as a float.
host::Atom from_atom(const t_atom &a)
{
    if (a.a_type == A_SYMBOL) return host::Atom(a.a_w.w_symbol->s_name);
    return host::Atom(a.a_w.w_float);
}

// Calls fn with the object and the converted arguments, laid out by codes
// ('f' float, 's' symbol) with the exact function type the binding implies.
bool call_typed(t_method fn, void *self, const std::string &pattern,
                const std::vector<t_floatarg> &fs, const std::vector<t_symbol *> &ss, void **result)
{
    // A non-null result marks a constructor, which gets no self argument. Floats and symbols come
    // from separate lists, so pattern "sf" passes ss[0] and then fs[0]. Calling through a wrong
    // function type is undefined, so each supported signature is spelled out; for others the
    // function returns false and the caller records a violation. A new signature needs a branch
    // here.
    if (pattern.empty()) {
        if (result)
            *result = reinterpret_cast<void *(*)()>(fn)();
        else
            reinterpret_cast<void (*)(void *)>(fn)(self);
        return true;
    }
    if (result) {  // constructors: floats only
        if (pattern == "f") *result = reinterpret_cast<void *(*)(t_floatarg)>(fn)(fs[0]);
        else if (pattern == "ff")
            *result = reinterpret_cast<void *(*)(t_floatarg, t_floatarg)>(fn)(fs[0], fs[1]);
        else if (pattern == "fff")
            *result = reinterpret_cast<void *(*)(t_floatarg, t_floatarg, t_floatarg)>(fn)(
                fs[0], fs[1], fs[2]);
        else
            return false;
        return true;
    }
    if (pattern == "f") reinterpret_cast<void (*)(void *, t_floatarg)>(fn)(self, fs[0]);
    else if (pattern == "s") reinterpret_cast<void (*)(void *, t_symbol *)>(fn)(self, ss[0]);
    else if (pattern == "sf")
        reinterpret_cast<void (*)(void *, t_symbol *, t_floatarg)>(fn)(self, ss[0], fs[0]);
    else if (pattern == "ff")
        reinterpret_cast<void (*)(void *, t_floatarg, t_floatarg)>(fn)(self, fs[0], fs[1]);
    else if (pattern == "ss")
        reinterpret_cast<void (*)(void *, t_symbol *, t_symbol *)>(fn)(self, ss[0], ss[1]);
    else
        return false;
    return true;
}

// Arguments as the host hands them to an A_GIMME method.
std::vector<t_atom> to_atoms(const std::vector<host::Atom> &args)
{
    std::vector<t_atom> atoms(args.size() + 1);  // never empty: data() stays valid
    atoms.resize(args.size());
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i].is_symbol)
            SETSYMBOL(&atoms[i], gensym(args[i].s.c_str()));
        else
            SETFLOAT(&atoms[i], args[i].f);
    }
    return atoms;
}

// Converts args by codes as the host does: optional floats default to 0,
// optional symbols to the empty symbol. False for missing or mistyped
// required arguments.
bool convert(const std::vector<int> &codes, const std::vector<host::Atom> &args,
             std::string *pattern, std::vector<t_floatarg> *fs, std::vector<t_symbol *> *ss)
{
    // With the codes A_SYMBOL, A_DEFFLOAT and the single argument "x", the pattern becomes "sf",
    // with x in ss and 0 in fs. With no arguments the result is false, because the symbol is
    // required. Arguments beyond the last code are ignored.
    size_t i = 0;
    for (int code : codes) {
        const host::Atom *a = i < args.size() ? &args[i] : nullptr;
        ++i;
        switch (code) {
        case A_FLOAT:
        case A_DEFFLOAT:
            if (a && a->is_symbol) return false;
            if (!a && code == A_FLOAT) return false;
            fs->push_back(a ? a->f : 0.0f);
            *pattern += 'f';
            break;
        case A_SYMBOL:
        case A_DEFSYM:
            if (a && !a->is_symbol) return false;
            if (!a && code == A_SYMBOL) return false;
            ss->push_back(a ? gensym(a->s.c_str()) : &s_);
            *pattern += 's';
            break;
        default:
            // A_GIMME on its own never gets here, as create() and send() handle it first; combined
            // with other codes it ends up in this branch.
            violation("unsupported argument code " + std::to_string(code));
            return false;
        }
    }
    return true;
}

}  // namespace

// ======================= the host API =======================
extern "C" {

// Returns the same address for equal names, which the class method tables rely on. The name is
// copied, so the caller's buffer may go away, and symbols are never freed, so plug-ins can keep
// the pointer.
t_symbol *gensym(const char *s)
{
    auto &syms = state().symbols;
    auto it = syms.find(s);
    if (it != syms.end()) return it->second;
    char *name = strdup(s);
    auto *sym = new t_symbol{name, nullptr, nullptr};
    syms.emplace(name, sym);
    return sym;
}

void nullfn(void) {}

void *getbytes(size_t nbytes)
{
    // A request for 0 bytes still gets a block of its own, recorded with size 0, so the matching
    // freebytes(p, 0) is found and accepted.
    void *p = malloc(nbytes ? nbytes : 1);
    if (!p) return nullptr;
    memset(p, 0xA5, nbytes);  // contents are not promised: make reliance on them visible
    Guard g;
    state().allocations[p] = nbytes;
    return p;
}

void freebytes(void *x, size_t nbytes)
{
    Guard g;
    auto &allocs = state().allocations;
    // Null is never in the table, so freeing it is reported like any other unknown pointer. An
    // unknown pointer is not passed to free(). A wrong size is reported too, but the block is
    // still released and does not count as a leak as well.
    auto it = allocs.find(x);
    if (it == allocs.end()) {
        violation("freebytes of memory that getbytes did not give");
        return;
    }
    if (it->second != nbytes)
        violation("freebytes with size " + std::to_string(nbytes) + " of a block of " +
                  std::to_string(it->second));
    allocs.erase(it);
    free(x);
}

t_class *class_new(t_symbol *name, t_newmethod newmethod, t_method freemethod, size_t size,
                   int flags, t_atomtype arg1, ...)
{
    (void)flags;
    auto *c = new _class;
    c->name = name->s_name;
    c->newmethod = newmethod;
    c->freemethod = freemethod;
    c->size = size;
    va_list ap;
    va_start(ap, arg1);
    c->args = read_codes(arg1, ap);
    va_end(ap);
    // A second class of the same name replaces the first in this table, so create() uses the
    // latest registration.
    state().classes[c->name] = c;
    return c;
}

void class_addmethod(t_class *c, t_method fn, t_symbol *sel, t_atomtype arg1, ...)
{
    va_list ap;
    va_start(ap, arg1);
    std::vector<int> codes = read_codes(arg1, ap);
    va_end(ap);
    // Binding nullfn to "signal" is how a class declares that its main inlet takes a signal. It is
    // stored as a flag, not as a method, and adds one to the inlet count in dsp() and
    // signal_inlets().
    if (sel == &s_signal && fn == reinterpret_cast<t_method>(nullfn)) {
        c->mainsignalin = true;
        return;
    }
    c->methods[sel] = Method{fn, codes};
}

// The parentheses around the name keep the header's function-like macro class_addbang from
// expanding in this definition.
void (class_addbang)(t_class *c, t_method fn) { c->bangmethod = fn; }
void class_doaddfloat(t_class *c, t_method fn) { c->floatmethod = fn; }
void class_sethelpsymbol(t_class *c, t_symbol *s) { c->help = s; }

// The class size must cover the plug-in's whole struct, which has to begin with its t_object
// because the pointer is cast both ways. The memory starts zeroed and comes from calloc, so it is
// not counted among the getbytes blocks. The table entry made here is what inlet_new() and
// outlet_new() look up.
t_pd *pd_new(t_class *cls)
{
    auto *obj = static_cast<t_object *>(calloc(1, cls->size));
    obj->ob_pd = cls;
    Guard g;
    state().objects[obj].cls = cls;
    return &obj->ob_pd;
}

void pd_free(t_pd *x)
{
    Guard g;
    auto *obj = reinterpret_cast<t_object *>(x);
    ObjectInfo *oi = info(obj);
    if (!oi) {
        violation("pd_free of an unknown object");
        return;
    }
    // The free method runs while the object is still registered, so host calls it makes can find
    // the entry. Erasing the entry afterwards destroys the inlets and outlets, and pointers to
    // them end there.
    if (oi->cls->freemethod) reinterpret_cast<void (*)(void *)>(oi->cls->freemethod)(obj);
    state().objects.erase(obj);
    free(obj);
}

t_inlet *inlet_new(t_object *owner, t_pd *dest, t_symbol *s1, t_symbol *s2)
{
    (void)dest;
    (void)s2;
    ObjectInfo *oi = info(owner);
    oi->inlets.push_back(std::make_unique<_inlet>(_inlet{s1 == &s_signal}));
    // Counts just the added signal inlets. The main inlet is not created through this call and is
    // counted from mainsignalin.
    if (s1 == &s_signal) oi->signal_inlets++;
    return oi->inlets.back().get();
}

t_outlet *outlet_new(t_object *owner, t_symbol *s)
{
    ObjectInfo *oi = info(owner);
    const int index = static_cast<int>(oi->outlets.size());
    oi->outlets.push_back(std::make_unique<_outlet>(_outlet{owner, index, s ? s->s_name : ""}));
    return oi->outlets.back().get();
}

void outlet_float(t_outlet *x, t_float f) { record_outlet(x, "float", {host::Atom(f)}); }
void outlet_bang(t_outlet *x) { record_outlet(x, "bang", {}); }
void outlet_symbol(t_outlet *x, t_symbol *s) { record_outlet(x, "symbol", {host::Atom(s->s_name)}); }

void outlet_list(t_outlet *x, t_symbol *, int argc, t_atom *argv)
{
    std::vector<host::Atom> atoms;
    for (int i = 0; i < argc; i++) atoms.push_back(from_atom(argv[i]));
    record_outlet(x, "list", std::move(atoms));
}

void outlet_anything(t_outlet *x, t_symbol *s, int argc, t_atom *argv)
{
    std::vector<host::Atom> atoms;
    for (int i = 0; i < argc; i++) atoms.push_back(from_atom(argv[i]));
    record_outlet(x, s->s_name, std::move(atoms));
}

void post(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record_console("post", host::ConsoleLine::post, nullptr, vformat(fmt, ap));
    va_end(ap);
}

void pd_error(const void *object, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record_console("pd_error", host::ConsoleLine::error, object, vformat(fmt, ap));
    va_end(ap);
}

void logpost(const void *object, int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Levels up to 1 are recorded as errors, and 2 or more as ordinary posts.
    record_console("logpost", level <= 1 ? host::ConsoleLine::error : host::ConsoleLine::post,
                   object, vformat(fmt, ap));
    va_end(ap);
}

void dsp_addv(t_perfroutine f, int n, t_int *vec)
{
    ObjectInfo *oi = state().dsp_target ? info(state().dsp_target) : nullptr;
    if (!oi) {
        violation("dsp_addv outside a dsp method");
        return;
    }
    // The values are copied, so vec may be a temporary of the caller. A call with n = 2 stores
    // three words, the routine and its two values, and perform() then expects the routine to
    // return w + 3.
    ChainEntry e;
    e.words.push_back(reinterpret_cast<t_int>(f));
    e.words.insert(e.words.end(), vec, vec + n);
    oi->chain.push_back(std::move(e));
}

void dsp_add(t_perfroutine f, int n, ...)
{
    std::vector<t_int> vec(static_cast<size_t>(n));
    va_list ap;
    va_start(ap, n);
    // Every variadic value is read as a t_int, so callers must pass arguments of that width.
    // dsp_add_zero() casts both of its arguments for this reason.
    for (int i = 0; i < n; i++) vec[static_cast<size_t>(i)] = va_arg(ap, t_int);
    va_end(ap);
    dsp_addv(f, n, vec.data());
}

void sys_addpollfn(int fd, t_fdpollfn fn, void *ptr)
{
    require_lock("sys_addpollfn");
    State &st = state();
    for (const PollEntry &p : st.polls)
        if (p.fd == fd) violation("descriptor " + std::to_string(fd) + " registered twice");
    // Generations start at 1 and are not reused, so a descriptor that is removed and added again
    // counts as a new registration.
    st.polls.push_back({fd, fn, ptr, ++st.poll_generation});
}

void sys_rmpollfn(int fd)
{
    require_lock("sys_rmpollfn");
    auto &polls = state().polls;
    auto it = std::find_if(polls.begin(), polls.end(), [fd](const PollEntry &p) { return p.fd == fd; });
    if (it == polls.end()) {
        violation("sys_rmpollfn of unregistered descriptor " + std::to_string(fd));
        return;
    }
    polls.erase(it);
}

t_clock *clock_new(void *owner, t_method fn)
{
    require_lock("clock_new");
    auto *c = new _clock{owner, fn, false, {}};
    state().clocks.push_back(c);
    return c;
}

void clock_delay(t_clock *x, double delaytime)
{
    require_lock("clock_delay");
    x->set = true;
    // The delay is in milliseconds and is cut to whole microseconds: 1.5 becomes 1500. Calling
    // this on a clock that is already set replaces its due time, and a delay of 0 makes it due at
    // the next run_clocks().
    x->due = clock_type::now() + std::chrono::microseconds(static_cast<long>(delaytime * 1000));
}

void clock_unset(t_clock *x)
{
    require_lock("clock_unset");
    x->set = false;
}

void clock_free(t_clock *x)
{
    require_lock("clock_free");
    auto &clocks = state().clocks;
    auto it = std::find(clocks.begin(), clocks.end(), x);
    if (it == clocks.end()) {
        violation("clock_free of an unknown clock");
        return;
    }
    clocks.erase(it);
    delete x;
}

void sys_lock(void)
{
    State &st = state();
    const int rc = pthread_mutex_lock(&st.lock);
    if (rc == EDEADLK) {
        // The real host would deadlock here; record it and carry on.
        violation("sys_lock taken twice by one thread");
        // The first hold stays in force. The next sys_unlock() by this thread releases it, and a
        // second one is then reported as an unlock without the lock.
        return;
    }
    // The owner must be stored before owned becomes true. In the other order, the previous owner
    // could see owned as true while its own id is still stored, and holds_lock() would wrongly
    // tell it that it has the lock.
    st.owner = pthread_self();
    st.owned = true;
}

void sys_unlock(void)
{
    State &st = state();
    if (!holds_lock()) {
        violation("sys_unlock by a thread that does not hold the lock");
        return;
    }
    // Cleared while the mutex is still held. If it came after the unlock, it could overwrite the
    // true that the next owner has just stored.
    st.owned = false;
    pthread_mutex_unlock(&st.lock);
}

int sys_trylock(void)
{
    State &st = state();
    // Returns the pthread code, 0 when the lock was taken. If this thread already holds it the
    // attempt just fails with a nonzero code, and no violation is recorded.
    const int rc = pthread_mutex_trylock(&st.lock);
    if (rc == 0) {
        st.owner = pthread_self();
        st.owned = true;
    }
    return rc;
}

}  // extern "C"

// ======================= the test side =======================
namespace host {

t_object *create(const char *classname, const std::vector<Atom> &args)
{
    // The constructor runs with the host lock held, as calls such as clock_new() require.
    Guard g;
    State &st = state();
    auto it = st.classes.find(classname);
    if (it == st.classes.end()) {
        ADD_FAILURE() << "no class " << classname;
        return nullptr;
    }
    t_class *c = it->second;
    if (c->args == std::vector<int>{A_GIMME}) {
        std::vector<t_atom> atoms = to_atoms(args);
        // pd_new() adds to this count. If the constructor returns null and the count has changed,
        // it made an object and did not free it.
        const size_t before = st.objects.size();
        // Through void (*)(void), as the host's own calls go.
        const auto gimme = reinterpret_cast<void *(*)(t_symbol *, int, t_atom *)>(
            reinterpret_cast<void (*)(void)>(c->newmethod));
        void *result = gimme(
            gensym(classname), static_cast<int>(atoms.size()), atoms.data());
        if (!result && st.objects.size() != before)
            violation(std::string(classname) + ": constructor failed and left its object allocated");
        return static_cast<t_object *>(result);
    }
    std::string pattern;
    std::vector<t_floatarg> fs;
    std::vector<t_symbol *> ss;
    if (!convert(c->args, args, &pattern, &fs, &ss)) {
        ADD_FAILURE() << "bad creation arguments for " << classname;
        return nullptr;
    }
    const size_t before = st.objects.size();
    void *result = nullptr;
    if (!call_typed(reinterpret_cast<t_method>(c->newmethod), nullptr, pattern, fs, ss, &result)) {
        violation("constructor with unsupported arguments " + pattern);
        return nullptr;
    }
    if (!result && st.objects.size() != before)
        violation(std::string(classname) + ": constructor failed and left its object allocated");
    return static_cast<t_object *>(result);
}

void destroy(t_object *obj)
{
    Guard g;
    pd_free(&obj->ob_pd);
}

void send(t_object *obj, const char *selector, const std::vector<Atom> &args)
{
    Guard g;
    ObjectInfo *oi = info(obj);
    if (!oi) {
        ADD_FAILURE() << "send to unknown object";
        return;
    }
    t_class *c = oi->cls;
    const std::string sel = selector;
    // A bang with arguments, or to a class without a bang handler, goes on to the method table, as
    // does a float without a float handler.
    if (sel == "bang" && args.empty() && c->bangmethod) {
        reinterpret_cast<void (*)(void *)>(c->bangmethod)(obj);
        return;
    }
    if (sel == "float" && c->floatmethod) {
        const float f = args.empty() ? 0.0f : args[0].f;
        reinterpret_cast<void (*)(void *, t_floatarg)>(c->floatmethod)(obj, f);
        return;
    }
    auto mit = c->methods.find(gensym(selector));
    if (mit == c->methods.end()) {
        // An unknown selector becomes a console error rather than a test failure, so a test can
        // send one on purpose and look for the line. Bad arguments are treated the same way
        // further down.
        pd_error(obj, "%s: no method for '%s'", c->name.c_str(), selector);
        return;
    }
    // A dsp method expects an array of signals, which ordinary message arguments cannot supply.
    if (sel == "dsp") {
        ADD_FAILURE() << "use host::dsp() for dsp";
        return;
    }
    if (mit->second.codes == std::vector<int>{A_GIMME}) {
        std::vector<t_atom> atoms = to_atoms(args);
        reinterpret_cast<void (*)(void *, t_symbol *, int, t_atom *)>(mit->second.fn)(
            obj, gensym(selector), static_cast<int>(atoms.size()), atoms.data());
        return;
    }
    std::string pattern;
    std::vector<t_floatarg> fs;
    std::vector<t_symbol *> ss;
    if (!convert(mit->second.codes, args, &pattern, &fs, &ss)) {
        pd_error(obj, "%s: bad arguments for message '%s' to object '%s'", c->name.c_str(),
                 selector, c->name.c_str());
        return;
    }
    if (!call_typed(mit->second.fn, obj, pattern, fs, ss, nullptr))
        violation("method '" + sel + "' with unsupported arguments " + pattern);
}

void send_float(t_object *obj, float f) { send(obj, "float", {f}); }
void send_bang(t_object *obj) { send(obj, "bang"); }

const char *help_symbol(const char *classname)
{
    Guard g;
    auto it = state().classes.find(classname);
    if (it == state().classes.end() || !it->second->help) return nullptr;
    return it->second->help->s_name;
}

int signal_inlets(const t_object *obj)
{
    Guard g;
    const ObjectInfo *oi = info(obj);
    return oi->signal_inlets + (oi->cls->mainsignalin ? 1 : 0);
}

int signal_outlets(const t_object *obj)
{
    Guard g;
    const ObjectInfo *oi = info(obj);
    return static_cast<int>(std::count_if(oi->outlets.begin(), oi->outlets.end(),
                                          [](const auto &o) { return o->type == "signal"; }));
}

int outlet_count(const t_object *obj)
{
    Guard g;
    return static_cast<int>(info(obj)->outlets.size());
}

std::string outlet_type(const t_object *obj, int index)
{
    Guard g;
    return info(obj)->outlets.at(static_cast<size_t>(index))->type;
}

std::vector<ConsoleLine> take_console()
{
    std::lock_guard<std::mutex> q(state().queue_mutex);
    return std::exchange(state().console, {});
}

std::vector<OutletMessage> take_outlets()
{
    std::lock_guard<std::mutex> q(state().queue_mutex);
    return std::exchange(state().outlet_messages, {});
}

// Looks for text as a substring of the lines not yet taken, older ones included, and removes none.
// The queue mutex is released between checks, so callbacks and threads can post while pump() runs.
bool wait_for_console(const std::string &text, int timeout_ms)
{
    return pump_until(
        [&] {
            std::lock_guard<std::mutex> q(state().queue_mutex);
            for (const ConsoleLine &l : state().console)
                if (l.text.find(text) != std::string::npos) return true;
            return false;
        },
        timeout_ms);
}

bool dsp(t_object *obj, int n, float sample_rate)
{
    Guard g;
    State &st = state();
    ObjectInfo *oi = info(obj);
    auto mit = oi->cls->methods.find(gensym("dsp"));
    if (mit == oi->cls->methods.end()) {
        ADD_FAILURE() << "no dsp method";
        return false;
    }
    const int nin = oi->signal_inlets + (oi->cls->mainsignalin ? 1 : 0);
    const int nout = static_cast<int>(std::count_if(
        oi->outlets.begin(), oi->outlets.end(), [](const auto &o) { return o->type == "signal"; }));
    // All buffers and signals get their final size before any address is taken, since growing a
    // vector later would move its elements. Inlets and outlets have separate buffers, so they
    // never share memory here.
    oi->ins.assign(static_cast<size_t>(nin), std::vector<float>(static_cast<size_t>(n), 0.0f));
    oi->outs.assign(static_cast<size_t>(nout), std::vector<float>(static_cast<size_t>(n), 0.0f));
    oi->signals.assign(static_cast<size_t>(nin + nout), t_signal{});
    std::vector<t_signal *> sp;
    // Signals are ordered inlets first, then outlets. With 2 inlets and 1 outlet, sp[0] and sp[1]
    // point to ins[0] and ins[1], and sp[2] to outs[0].
    for (int i = 0; i < nin + nout; i++) {
        t_signal &s = oi->signals[static_cast<size_t>(i)];
        s.s_n = n;
        s.s_sr = sample_rate;
        s.s_vec = i < nin ? oi->ins[static_cast<size_t>(i)].data()
                          : oi->outs[static_cast<size_t>(i - nin)].data();
#if HOST_DOUBLE_SIGNAL_CHANNELS
        s.s_nchans = 1;
        s.s_nalloc = n;
#else
        s.s_vecsize = n;
#endif
        sp.push_back(&s);
    }
    // Drops the routines of an earlier pass. The dsp method then refills the chain through
    // dsp_add(), and the result tells whether it added anything.
    oi->chain.clear();
    st.dsp_target = obj;
    reinterpret_cast<void (*)(void *, t_signal **)>(mit->second.fn)(obj, sp.data());
    st.dsp_target = nullptr;
    return !oi->chain.empty();
}

// Tests write input here before perform() and read the result through out() afterwards. The
// pointer must be fetched again after another dsp pass, which rebuilds the buffers.
float *in(t_object *obj, int index)
{
    Guard g;
    return info(obj)->ins.at(static_cast<size_t>(index)).data();
}

float *out(t_object *obj, int index)
{
    Guard g;
    return info(obj)->outs.at(static_cast<size_t>(index)).data();
}

// Runs the chain once, which is one block. Returns false when there is nothing to run, either
// because the object is unknown or because no dsp pass added a routine.
bool perform(t_object *obj)
{
    Guard g;
    ObjectInfo *oi = info(obj);
    if (!oi || oi->chain.empty()) return false;
    State &st = state();
    st.in_perform = true;
    for (ChainEntry &e : oi->chain) {
        t_int *w = e.words.data();
        auto f = reinterpret_cast<t_perfroutine>(w[0]);
        t_int *next = f(w);
        // A routine must return the address just past its own words. The loop goes by the stored
        // entries and not by the returned pointer, so later routines still run after a wrong one.
        if (next != w + e.words.size()) violation("perform routine returned the wrong position");
    }
    st.in_perform = false;
    return true;
}

void run_clocks()
{
    Guard g;
    State &st = state();
    // Each round searches the list afresh and fires the earliest due clock, because a callback may
    // create, free or set clocks. A clock that always sets itself again with delay 0 fires 1000
    // times and is then reported.
    for (int round = 0; round < 1000; round++) {
        _clock *due = nullptr;
        const auto now = clock_type::now();
        for (_clock *c : st.clocks)
            if (c->set && c->due <= now && (!due || c->due < due->due)) due = c;
        if (!due) return;
        // Cleared before the call so that a callback which sets its own clock again is not undone.
        due->set = false;
        reinterpret_cast<void (*)(void *)>(due->fn)(due->owner);
    }
    violation("clocks keep rescheduling themselves");
}

// One turn of the host's main loop: wait for descriptors, call the handlers of those that are
// ready, then run the due clocks. The list is copied under the lock and polled without it, so
// other threads can take the lock meanwhile. A caller that already holds the lock would keep it
// during the wait.
void pump(int timeout_ms)
{
    std::vector<PollEntry> snapshot;
    {
        Guard g;
        snapshot = state().polls;
    }
    std::vector<pollfd> fds;
    for (const PollEntry &p : snapshot) fds.push_back({p.fd, POLLIN, 0});
    if (fds.empty()) {
        if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    } else {
        // The host sleeps in its poll without its lock, as this does.
        const int rc = poll(fds.data(), fds.size(), timeout_ms);
        if (rc > 0) {
            Guard g;
            for (size_t i = 0; i < fds.size(); i++) {
                // Errors and hangups also count, since poll reports them without being asked.
                if (!fds[i].revents) continue;
                auto &polls = state().polls;
                // Matches by generation, not by number. If one handler closes descriptor 8 and a
                // new socket gets the same number, the event polled for the old one is not passed
                // to the new handler.
                auto it = std::find_if(polls.begin(), polls.end(), [&](const PollEntry &p) {
                    return p.generation == snapshot[i].generation;
                });
                if (it == polls.end()) continue;  // removed by an earlier callback
                if (fds[i].revents & POLLNVAL) {
                    violation("descriptor " + std::to_string(fds[i].fd) +
                              " closed while still registered for polling");
                    // Removing the entry keeps later pumps from reporting the same descriptor
                    // again and from returning at once because of it.
                    polls.erase(it);
                    continue;
                }
                // Copied because the handler may add or remove entries, which would invalidate the
                // iterator.
                const PollEntry entry = *it;
                entry.fn(entry.ptr, entry.fd);
            }
        }
    }
    run_clocks();
}

int registered_pollfds()
{
    Guard g;
    return static_cast<int>(state().polls.size());
}

int pending_clocks()
{
    Guard g;
    return static_cast<int>(std::count_if(state().clocks.begin(), state().clocks.end(),
                                          [](const _clock *c) { return c->set; }));
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of 0. Each wait is at most 5 ms, but slow handlers can stretch the total beyond
// timeout_ms.
bool pump_until(const std::function<bool()> &pred, int timeout_ms)
{
    const auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (clock_type::now() >= end) return false;
        pump(5);
    }
    return true;
}

// Counts pumps in the given time. With nothing happening, 200 ms gives about 10 rounds; a far
// higher count means poll kept returning early because a descriptor stayed ready.
int pump_rounds(int ms)
{
    const auto end = clock_type::now() + std::chrono::milliseconds(ms);
    int rounds = 0;
    while (clock_type::now() < end) {
        pump(20);
        rounds++;
    }
    return rounds;
}

size_t live_allocations()
{
    Guard g;
    return state().allocations.size();
}

std::vector<std::string> take_violations()
{
    std::lock_guard<std::mutex> q(state().queue_mutex);
    return std::exchange(state().violations, {});
}

// Frees the outstanding blocks and returns their number without failing the test, so check_clean()
// no longer counts them. Nothing may use those blocks afterwards.
size_t release_leaks()
{
    Guard g;
    const size_t n = state().allocations.size();
    for (auto &[ptr, size] : state().allocations) free(ptr);
    state().allocations.clear();
    return n;
}

// Meant for the end of a test: turns recorded misuse and leftovers into failures, then frees
// leftover blocks and empties the queues for the next test. Objects, clocks and poll entries are
// counted but stay in place.
void check_clean()
{
    Guard g;
    State &st = state();
    // Nothing below may call violation(), which locks the same mutex. Declared after the guard,
    // this lock is also released before the guard calls sys_unlock(), which may itself record a
    // violation.
    std::lock_guard<std::mutex> q(st.queue_mutex);
    for (const std::string &v : st.violations) ADD_FAILURE() << "host misuse: " << v;
    st.violations.clear();
    EXPECT_EQ(st.allocations.size(), 0u) << "getbytes blocks never freed";
    EXPECT_EQ(st.objects.size(), 0u) << "objects never destroyed";
    EXPECT_EQ(st.clocks.size(), 0u) << "clocks never freed";
    EXPECT_EQ(st.polls.size(), 0u) << "descriptors left registered for polling";
    for (auto &[ptr, size] : st.allocations) free(ptr);
    st.allocations.clear();
    st.console.clear();
    st.outlet_messages.clear();
}

}  // namespace host

// ---- multichannel signals: the host's version, signal_setmultiout ----
// A host of 0.54 or newer gives a multichannel class's outlets no vectors
// until its dsp method gives each its channels; a plug-in finds the
// function by name (the test executable exports it for that).

namespace {

// Changes just what sys_getversion() reports. Whether t_signal has channels is decided at compile
// time by the headers.
int host_version[3] = {PD_MAJOR_VERSION, PD_MINOR_VERSION, PD_BUGFIX_VERSION};

t_int *host_zero_perform(t_int *w)
{
    // w[1] is the buffer and w[2] the sample count. Together with the routine in w[0] that makes
    // three words, hence w + 3.
    std::fill_n(reinterpret_cast<t_sample *>(w[1]), static_cast<size_t>(w[2]), t_sample{0});
    return w + 3;
}

}  // namespace

// The headers that route sys_getversion through an inline of their own
// (0.55 and newer) declare it returning the version code; older ones, void.
#ifdef sys_getversion
#undef sys_getversion
// Remembers that the header had the macro, which had to be undefined so that the real function can
// be defined under its name below.
#define HOST_DOUBLE_VERSION_CODE 1
#endif

extern "C" {

#ifdef HOST_DOUBLE_VERSION_CODE
unsigned int sys_getversion(int *major, int *minor, int *bugfix)
#else
void sys_getversion(int *major, int *minor, int *bugfix)
#endif
{
    if (major) *major = host_version[0];
    if (minor) *minor = host_version[1];
    if (bugfix) *bugfix = host_version[2];
#ifdef HOST_DOUBLE_VERSION_CODE
    return PD_VERSION(host_version[0], host_version[1], host_version[2]);
#endif
}

void dsp_add_zero(t_sample *out, int n)
{
    dsp_add(host_zero_perform, 2, reinterpret_cast<t_int>(out), static_cast<t_int>(n));
}

#if HOST_DOUBLE_SIGNAL_CHANNELS
__attribute__((visibility("default"))) void signal_setmultiout(t_signal **sig, int nchans)
{
    Guard g;
    State &st = state();
    ObjectInfo *oi = st.dsp_target ? info(st.dsp_target) : nullptr;
    if (!oi) {
        violation("signal_setmultiout outside a dsp method");
        return;
    }
    // The signal is found by its address among those of the running dsp pass. Positions below nin
    // are inlets, which may not be changed.
    const size_t nin = oi->ins.size();
    size_t k = 0;
    while (k < oi->signals.size() && &oi->signals[k] != *sig) k++;
    if (k >= oi->signals.size() || k < nin) {
        violation("signal_setmultiout on a signal that is no outlet of the object");
        return;
    }
    if (nchans < 1) {
        violation("signal_setmultiout with " + std::to_string(nchans) + " channels");
        return;
    }
    t_signal &s = oi->signals[k];
    std::vector<float> &v = oi->outs[k - nin];
    // For 64 samples and 2 channels this holds 128 floats. The assignment can move the buffer, so
    // s_vec is set again after it, and a dsp method must read s_vec after this call, not before.
    v.assign(static_cast<size_t>(s.s_n) * static_cast<size_t>(nchans), 0.0f);
    s.s_vec = v.data();
    s.s_nchans = nchans;
    s.s_nalloc = s.s_n * nchans;
}
#endif

}  // extern "C"

namespace host {

void set_version(int major, int minor, int bugfix)
{
    Guard g;
    host_version[0] = major;
    host_version[1] = minor;
    host_version[2] = bugfix;
}

// Like dsp(), but inlets get the channel counts in in_channels, with 1 for those not listed, and
// signal outlets start with no buffer and 0 channels. The dsp method must call
// signal_setmultiout() for each signal outlet.
bool dsp_multichannel(t_object *obj, int n, float sample_rate, const std::vector<int> &in_channels)
{
#if HOST_DOUBLE_SIGNAL_CHANNELS
    Guard g;
    State &st = state();
    ObjectInfo *oi = info(obj);
    auto mit = oi->cls->methods.find(gensym("dsp"));
    if (mit == oi->cls->methods.end()) {
        ADD_FAILURE() << "no dsp method";
        return false;
    }
    const int nin = oi->signal_inlets + (oi->cls->mainsignalin ? 1 : 0);
    const int nout = signal_outlets(obj);
    oi->ins.clear();
    for (int i = 0; i < nin; i++) {
        const int k = i < static_cast<int>(in_channels.size()) ? in_channels[static_cast<size_t>(i)] : 1;
        oi->ins.emplace_back(static_cast<size_t>(n) * static_cast<size_t>(k), 0.0f);
    }
    oi->outs.assign(static_cast<size_t>(nout), {});
    oi->signals.assign(static_cast<size_t>(nin + nout), t_signal{});
    std::vector<t_signal *> sp;
    for (int i = 0; i < nin + nout; i++) {
        t_signal &s = oi->signals[static_cast<size_t>(i)];
        s.s_n = n;
        s.s_sr = sample_rate;
        if (i < nin) {
            s.s_vec = oi->ins[static_cast<size_t>(i)].data();
            // Recovers the channel count from the buffer length: 128 floats with n = 64 are 2
            // channels.
            s.s_nchans = static_cast<int>(oi->ins[static_cast<size_t>(i)].size()) / n;
            s.s_nalloc = s.s_nchans * n;
        }
        sp.push_back(&s);
    }
    oi->chain.clear();
    st.dsp_target = obj;
    reinterpret_cast<void (*)(void *, t_signal **)>(mit->second.fn)(obj, sp.data());
    st.dsp_target = nullptr;
    for (int i = nin; i < nin + nout; i++)
        if (!oi->signals[static_cast<size_t>(i)].s_vec)
            violation("signal outlet " + std::to_string(i - nin) + " given no channels in dsp");
    return !oi->chain.empty();
#else
    (void)obj, (void)n, (void)sample_rate, (void)in_channels;
    ADD_FAILURE() << "the headers built against have no multichannel signals";
    return false;
#endif
}

int out_channels(t_object *obj, int index)
{
#if HOST_DOUBLE_SIGNAL_CHANNELS
    Guard g;
    ObjectInfo *oi = info(obj);
    // The index counts signal outlets alone, and inlets come first in signals: with 1 inlet,
    // outlet 0 is signals[1]. Before any dsp pass the list is empty and the result is 0.
    const size_t k = oi->ins.size() + static_cast<size_t>(index);
    return k < oi->signals.size() ? oi->signals[k].s_nchans : 0;
#else
    (void)obj, (void)index;
    return 1;
#endif
}

}  // namespace host
