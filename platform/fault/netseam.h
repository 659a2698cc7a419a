#pragma once
// The test seam in front of the socket calls that decide which address
// families the socket layer can use: socket() and clearing IPV6_V6ONLY.
// Tests register a Seam to refuse them (a kernel with IPv6 switched off, a
// system without dual-stack sockets); the product never does, and then each
// call costs one acquire load and one branch.
#include <atomic>
#include <cerrno>
#include <sys/socket.h>

namespace netseam {

// What a test puts in front of the calls. Called on the GUI thread.
class Seam {
public:
    // The errno that Call fails with instead of running, or 0 to go on.
    // Call: "socket" (Family: its domain) or a socket option's name
    // ("IPV6_V6ONLY", Family: the socket's).
    virtual int Enter(const char* Call, int Family) = 0;

protected:
    ~Seam() = default;
};

namespace detail {
extern std::atomic<Seam*> registered;
} // namespace detail

// Tests only: puts seam in front of every call from now on; it stays
// registered (and alive) for the rest of the process.
inline void Register(Seam& seam) { detail::registered.store(&seam, std::memory_order_release); }

inline int Refusal(const char* Call, int Family)
{
    Seam* seam = detail::registered.load(std::memory_order_acquire);
    return seam == nullptr ? 0 : seam->Enter(Call, Family);
}

// socket(2), or -1 with errno set when the seam refuses it.
inline int Socket(int Domain, int Type, int Protocol)
{
    if (const int err = Refusal("socket", Domain)) {
        errno = err;
        return -1;
    }
    return ::socket(Domain, Type, Protocol);
}

// setsockopt(2) with an int value, or -1 with errno set when the seam
// refuses Name (the option's name as text) on a socket of Family.
inline int SetOption(int Fd, int Level, int Option, int Value, const char* Name, int Family)
{
    if (const int err = Refusal(Name, Family)) {
        errno = err;
        return -1;
    }
    return ::setsockopt(Fd, Level, Option, &Value, sizeof Value);
}

} // namespace netseam
