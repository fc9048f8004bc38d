// Test stand-in for the group: several in-process members behind the backend table.
//
// One sequencer lock orders everything: a send appends the message, in one global order,
// to the queue of every live member of the sender's current component (the sender
// included), with the sender's index in that component.  Tests script the views (join,
// partition, merge, kill) and the faults (EAGAIN bursts, partial takes, error leaves,
// duplicated messages, raw messages of any type from any member).
//
// A Bus registers the scheme "testbus" in the backend registry while alive (one Bus at
// a time); vexa_backend_init(&b, bus.url("a"), cfg) attaches member "a".  Members and
// their queues belong to the Bus, which must outlive the backends made on it.  Safe for
// concurrent use: every operation takes the sequencer lock.
#ifndef VEXA_TESTS_TEST_BUS_HPP
#define VEXA_TESTS_TEST_BUS_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vexa_backend.hpp"
#include "vexa_comp_msg.hpp"

namespace vexa_test {

class Bus {
public:
    Bus();
    ~Bus();
    Bus(const Bus&)            = delete;
    Bus& operator=(const Bus&) = delete;

    // The URL that attaches `member` (created on first use).
    std::string url(const std::string& member) const;
    // The member's id as component messages carry it (a UUID text).
    std::string id(const std::string& member) const;
    void        set_segment(const std::string& member, vexa_segment_t segment);

    // One component of the listed members, in that order: each receives a component
    // message with its own index.  Members not listed keep their component.
    void view(const std::vector<std::string>& members, bool primary = true, bool bootstrap = false);
    // The member drops out silently: others are not told (script their next view), it
    // receives nothing more and its sends fail with -ENOTCONN.
    void kill(const std::string& member);
    // The member receives a self-leave carrying `error` and drops out.
    void error_leave(const std::string& member, int error);

    // The member's next `n` sends return -EAGAIN.
    void eagain(const std::string& member, int n);
    // Action messages of the member are taken up to `max` bytes (0: whole).
    void partial_take(const std::string& member, size_t max);
    // The member's next `n` messages are delivered twice in a row.
    void duplicate_next(const std::string& member, int n = 1);
    // From now on the member's own copies of what it sends are held back, as a member
    // that leaves the component receives its last messages only after the view that
    // tells it so; release_own() queues them behind what it has been given meanwhile.
    void hold_own(const std::string& member);
    void release_own(const std::string& member);
    // Delivers `len` bytes of `type` to the member's component as if it had sent them.
    void inject(const std::string& from, vexa_msg_type_t type, const void* buf, size_t len);

    // While paused the member receives nothing: what comes for it waits in its queue,
    // as for a receive thread that has not yet come round to it.
    void pause_delivery(const std::string& member);
    void resume_delivery(const std::string& member);
    // After `after` more action messages of the member have gone, its later action
    // messages are refused with -EAGAIN until unblock_actions(); other types still go.
    void block_actions(const std::string& member, int after);
    void unblock_actions(const std::string& member);
    // Action messages the member has sent so far.
    int actions_sent(const std::string& member) const;
    // The member's next message of `type` passes through `edit` before it is delivered.
    void rewrite_next(const std::string& member, vexa_msg_type_t type,
                      std::function<void(std::vector<uint8_t>&)> edit);
    // While set, the member's backend status query throws ov::Exception (EIO).
    void fail_status(const std::string& member, bool fail);

    // Messages waiting in the member's queue.
    size_t queued(const std::string& member) const;

    struct Impl;

private:
    Impl* impl_;
};

} // namespace vexa_test

#endif
