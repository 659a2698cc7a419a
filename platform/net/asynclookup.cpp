/*
 * Resolves host names on detached worker threads and hands each answer over through a
 * mutex-guarded map keyed by lookup id. A worker stores its answer and posts the id to the window,
 * whose owner then collects the answer with that id. Destroying the lookup object sets a flag that
 * makes late workers drop their results.
 */
#include "net/asynclookup.h"

#include "net/sockerr.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>

// State shared with the workers; it lives as long as the last of them.
struct TAsyncLookup::Shared {
    std::mutex lock;
    bool cancelled = false;
    std::map<unsigned, TLookupAnswer> answers;
};

TAsyncLookup::TAsyncLookup() : shared_(std::make_shared<Shared>()) {}

TAsyncLookup::~TAsyncLookup()
{
    std::lock_guard guard(shared_->lock);
    shared_->cancelled = true;
    shared_->answers.clear();
}

unsigned TAsyncLookup::Start(const std::string& Host, HWND Wnd, UINT Msg)
{
    const unsigned id = ++lastId_;
    // The worker captures the shared state and copies of the arguments, never this, so the
    // destructor need not wait for a slow getaddrinfo.
    std::thread([shared = shared_, host = Host, Wnd, Msg, id] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC; // IPv6 and IPv4 alike
        // Without a socket type, getaddrinfo would list the same address once per type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const int status = getaddrinfo(host.c_str(), nullptr, &hints, &list);
        TLookupAnswer answer;
        if (status != 0)
            answer.ErrorCode = SocketErrorFromLookup(status, errno);
        std::vector<TSocketAddress> found;
        for (const addrinfo* a = status == 0 ? list : nullptr; a; a = a->ai_next)
            if (a->ai_family == AF_INET || a->ai_family == AF_INET6)
                found.push_back(Unmapped(a->ai_addr, a->ai_addrlen));
        if (status == 0 && found.empty())
            answer.ErrorCode = WSANO_DATA;
        answer.Addresses = ConnectOrder(found);
        if (list)
            freeaddrinfo(list);
        // Posting under the lock: once the owner has cancelled, nothing is posted.
        std::lock_guard guard(shared->lock);
        if (shared->cancelled)
            return;
        // Stored before posting, so the message never arrives ahead of its answer. If posting
        // fails nobody will ask for it, so it is removed again.
        shared->answers[id] = answer;
        if (!PostMessage(Wnd, Msg, id, 0))
            shared->answers.erase(id);
    }).detach();
    return id;
}

// Removes the answer as it returns it: a second call with the same id, or an unknown id, gives
// nullopt.
std::optional<TLookupAnswer> TAsyncLookup::Take(unsigned Id)
{
    std::lock_guard guard(shared_->lock);
    auto it = shared_->answers.find(Id);
    if (it == shared_->answers.end())
        return std::nullopt;
    TLookupAnswer answer = it->second;
    shared_->answers.erase(it);
    return answer;
}
