// The group multicast transport's data path: sending to the group or one node,
// relaying, receiving from links and the multicast socket, and the periodic check.
#include <cerrno>
#include <cstring>
#include <ostream>
#include <vector>

#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "plenk.hpp"
#include "tessel/conf.hpp"

namespace tessel {

using plenk::Message;
using plenk::Proto;
using plenk::ProtoMap;
using ov::datetime::Date;
using ov::datetime::Period;

// Carries user messages between the layer above and the links, and picks the links that act as
// relays. Going down, handle_down puts a link header on a datagram and chooses links by target,
// relay set and segment. Coming in, handle_up sorts events by socket id and gives link data to
// handle_link_datagram, which drives the handshake or passes the payload to relay and upwards.
// check_liveness ties the two together: it judges links by the send and receive times stamped on
// these paths and rebuilds relay_set_, which handle_down and relay read on later sends.
std::ostream& operator<<(std::ostream& os, const SocketStats& s)
{
    os << "rtt: " << s.rtt << " rttvar: " << s.rttvar << " rto: " << s.rto << " lost: " << s.lost
       << " last_data_recv: " << s.last_data_recv << " cwnd: " << s.cwnd
       << " last_queued_since: " << s.last_queued_since << " last_delivered_since: " << s.last_delivered_since
       << " send_queue_length: " << s.send_queue_length << " send_queue_bytes: " << s.send_queue_bytes;
    for (size_t i = 0; i < s.send_queue_segments.size(); ++i) {
        os << " segment: " << s.send_queue_segments[i].first << " messages: " << s.send_queue_segments[i].second;
    }
    return os;
}

// A failed send is logged and dropped: the link keeps its state and the caller gets no error. The
// send time moves on success alone, so a link whose sends fail falls due for a keepalive in
// check_liveness. A null proto marks the multicast socket, which has no send time to keep.
void Plenk::send(const RelayEntry& re, int segment, Datagram& dg)
{
    const int err = re.socket->send(segment, dg);
    if (err != 0) {
        log_debug << "failed to send to " << re.socket->remote_addr() << ": (" << err << ") " << std::strerror(err);
    } else if (re.proto != nullptr) {
        re.proto->set_send_tstamp(Date::monotonic());
    }
}

// Tries the direct link to a target first and falls back to the whole group when that link is
// missing, not established or refuses the datagram. The group path returns 0 whatever the single
// sends gave. push_header and pop_header must stay paired around the sends, because dg is the
// caller's and the flags in the header differ between the groups of links.
int Plenk::handle_down(Datagram& dg, const ProtoDownMeta& dm)
{
    Message msg(version_, Message::PLENK_T_USER_BASE, my_uuid_, segment_);
    if (dm.target() != UUID::nil()) {
        Proto* target = nullptr;
        for (ProtoMap::iterator i = proto_map_->begin(); i != proto_map_->end(); ++i) {
            if (ProtoMap::value(i)->remote_uuid() == dm.target()) {
                target = ProtoMap::value(i);
                break;
            }
        }
        // A link in another state must not carry user messages: the receiving side fails a link
        // that delivers one before S_OK, see handle_link_datagram.
        if (target != nullptr && target->state() == Proto::S_OK) {
            push_header(msg, dg);
            const int err = target->socket()->send(segment_, dg);
            pop_header(msg, dg);
            if (err == 0) {
                target->set_send_tstamp(Date::monotonic());
                return 0;
            }
            log_debug << "failed to send to " << target->remote_addr() << ": (" << err << ") " << std::strerror(err);
        } else {
            log_debug << "Target " << dm.target() << " proto not found";
        }
    }
    if (!relay_set_.empty()) {
        // The flag asks the relay peers to pass the message on over their own links. The segment
        // loop below skips them, or they would get it twice.
        msg.set_flags(msg.flags() | Message::F_RELAY);
        push_header(msg, dg);
        for (RelaySet::const_iterator i = relay_set_.begin(); i != relay_set_.end(); ++i) send(*i, segment_, dg);
        pop_header(msg, dg);
        msg.set_flags(msg.flags() & ~Message::F_RELAY);
    }
    for (SegmentMap::const_iterator s = segment_map_.begin(); s != segment_map_.end(); ++s) {
        const Segment& seg = s->second;
        if (s->first == segment_) {
            // The map is walked in segment order, so a lower foreign segment may have left the
            // flag set: with own segment 1, segment 0 comes first. Uncleared, it would make the
            // own-segment peers relay the message once more.
            msg.set_flags(msg.flags() & ~Message::F_SEGMENT_RELAY);
            push_header(msg, dg);
            for (Segment::const_iterator e = seg.begin(); e != seg.end(); ++e) {
                if (relay_set_.find(*e) == relay_set_.end()) send(*e, segment_, dg);
            }
            pop_header(msg, dg);
        } else if (!seg.empty()) {
            msg.set_flags(msg.flags() | Message::F_SEGMENT_RELAY);
            // One peer in a foreign segment gets the message and spreads it there. Adding
            // self_index_ spreads the load over the peers: with 3 peers in segment 2, index 0
            // picks 2 % 3 = 2 and index 1 picks 3 % 3 = 0. The empty() test above keeps the modulo
            // from dividing by zero.
            const RelayEntry& e = seg[(self_index_ + s->first) % seg.size()];
            // A relay peer already has the message from the loop above, and its F_RELAY copy also
            // reaches the segment's other peers through that peer's links, so no second peer is
            // picked.
            if (relay_set_.find(e) == relay_set_.end()) {
                push_header(msg, dg);
                send(e, segment_, dg);
                pop_header(msg, dg);
            }
        }
    }
    return 0;
}

// Expects dg to start at the payload, past the link header, and exclude_id to name the link it
// came from. It works on a copy because the caller still sends dg up afterwards. The copied header
// keeps the source UUID and segment id, so receivers see the origin and not this node. F_RELAY is
// tested first and wins if both flags are set.
void Plenk::relay(const Message& msg, const Datagram& dg, const void* exclude_id)
{
    Datagram relay_dg(dg);
    relay_dg.normalize();
    Message relay_msg(msg);
    // With both flags off, the receivers deliver the message without passing it on again;
    // otherwise copies could go round between the nodes.
    relay_msg.set_flags(msg.flags() & ~(Message::F_RELAY | Message::F_SEGMENT_RELAY));
    // A peer may hang fields no user message needs (a node list, a group name) on one it
    // asks us to relay, until its header is bigger than a datagram's header room.  It
    // cannot be passed on; that is the sender's loss, not a reason to stop this node.
    if (relay_msg.serial_size() > relay_dg.header_offset()) {
        log_warn << "not relaying a message from " << msg.source_uuid() << ": its header of "
                 << relay_msg.serial_size() << " bytes does not fit";
        return;
    }
    const int seg = msg.segment_id();
    if (msg.flags() & Message::F_RELAY) {
        push_header(relay_msg, relay_dg);
        for (SegmentMap::const_iterator s = segment_map_.begin(); s != segment_map_.end(); ++s) {
            for (Segment::const_iterator e = s->second.begin(); e != s->second.end(); ++e) {
                // The link the message came from is left out, since that peer already has it.
                if (e->socket->id() != exclude_id) send(*e, seg, relay_dg);
            }
        }
        pop_header(relay_msg, relay_dg);
    } else if (msg.flags() & Message::F_SEGMENT_RELAY) {
        if (!relay_set_.empty()) {
            // This node may itself lack a link to some member, so its own relay peers get the
            // message with F_RELAY. The flag comes off again before the copies for the own
            // segment, which are for delivery alone.
            relay_msg.set_flags(relay_msg.flags() | Message::F_RELAY);
            push_header(relay_msg, relay_dg);
            for (RelaySet::const_iterator i = relay_set_.begin(); i != relay_set_.end(); ++i) {
                if (i->socket->id() != exclude_id) send(*i, seg, relay_dg);
            }
            pop_header(relay_msg, relay_dg);
            relay_msg.set_flags(relay_msg.flags() & ~Message::F_RELAY);
        }
        if (msg.segment_id() == segment_) {
            log_warn << "message with F_SEGMENT_RELAY from own segment, " << "source " << msg.source_uuid();
        }
        SegmentMap::const_iterator own = segment_map_.find(segment_);
        if (own != segment_map_.end()) {
            push_header(relay_msg, relay_dg);
            for (Segment::const_iterator e = own->second.begin(); e != own->second.end(); ++e) {
                send(*e, seg, relay_dg);
            }
            pop_header(relay_msg, relay_dg);
        }
    } else {
        log_warn << "Plenk::relay() called without relay flags set";
    }
}

// Tells sources apart by socket id: the listener, the multicast socket, then the links. An id that
// is not in the map is ignored, which covers an event for a link already erased. Without a
// listener nothing is handled, link data included.
void Plenk::handle_up(const void* id, const Datagram& dg, const ProtoUpMeta&)
{
    if (listener_ == nullptr) return;
    if (id == listener_->id()) {
        plenk_accept();
        return;
    }
    if (mcast_ && id == mcast_->id()) {
        Message msg;
        try {
            if (dg.len() == 0) return; // a socket event of the multicast socket
            msg.unserialize(begin(dg), available(dg), 0);
        } catch (const ov::Exception& e) {
            // There is no link to fail for a multicast datagram, so an unreadable one is logged
            // and dropped.
            log_warn << e.what();
            return;
        }
        if (msg.type() >= Message::PLENK_T_USER_BASE) {
            // The kernel loops our own datagrams back on some interfaces.
            if (msg.source_uuid() == my_uuid_) return;
            if (!evict_list().empty() && is_evicted(msg.source_uuid())) return;
            // The payload begins right after the header just read; serial_size() works out that
            // length from the flags received.
            send_up(Datagram(dg, dg.offset() + msg.serial_size()), ProtoUpMeta(msg.source_uuid()));
        } else {
            log_warn << "non-user message " << int(msg.type()) << " from multicast socket";
        }
        return;
    }
    ProtoMap::iterator i = proto_map_->find(id);
    if (i == proto_map_->end()) return;
    Proto* p = ProtoMap::value(i);
    if (dg.len() == 0) {
        // An empty datagram reports a socket event, not data. Connected while the link is in
        // S_INIT or S_HANDSHAKE_WAIT means the stream has come up; in the remaining cases the link
        // is given up.
        const Socket::State ss = p->socket()->state();
        if (ss == Socket::S_CONNECTED &&
            (p->state() == Proto::S_INIT || p->state() == Proto::S_HANDSHAKE_WAIT)) {
            handle_connected(p);
            return;
        }
        if (ss == Socket::S_CONNECTED) {
            log_warn << "connection " << p->socket()->id() << " closed by peer";
        } else {
            log_debug << "socket in state " << int(ss);
        }
        // S_CLOSED is kept, so a link already closed is not turned into a failed one;
        // handle_failed runs for both.
        if (p->state() != Proto::S_CLOSED) p->set_state(Proto::S_FAILED);
        handle_failed(p);
        return;
    }
    if (p->state() == Proto::S_FAILED) {
        log_warn << "unhandled failed proto";
        handle_failed(p);
        return;
    }
    handle_link_datagram(p, id, dg);
}

// The state before the message is kept in prev, so that the step into S_OK can be seen at the end.
// Do not use p after a handle_failed call or after this method returns without looking the link up
// again, as it may have been erased.
void Plenk::handle_link_datagram(Proto* p, const void* id, const Datagram& dg)
{
    const Proto::State prev = p->state();
    Message            msg;
    try {
        if (begin(dg) == nullptr) ov_throw_error(EPROTO) << "empty link message";
        msg.unserialize(begin(dg), available(dg), 0);
    } catch (const ov::Exception& e) {
        log_warn << e.what();
        p->set_state(Proto::S_FAILED);
        handle_failed(p);
        return;
    }
    if (msg.type() >= Message::PLENK_T_USER_BASE) {
        if (prev != Proto::S_OK) {
            log_warn << "user message from " << p->socket()->remote_addr() << " on a link in state "
                     << Proto::to_string(prev) << ", closing it";
            p->set_state(Proto::S_FAILED);
            handle_failed(p);
            return;
        }
        // The source is checked, not the link's peer, because an evicted node's message can arrive
        // relayed over a link in good order. The message is dropped and the link stays.
        if (!evict_list().empty() && is_evicted(msg.source_uuid())) return;
        const Datagram up(dg, dg.offset() + msg.serial_size());
        if (msg.flags() & (Message::F_RELAY | Message::F_SEGMENT_RELAY)) relay(msg, up, id);
        p->set_recv_tstamp(Date::monotonic());
        send_up(up, ProtoUpMeta(msg.source_uuid()));
        return;
    }
    p->set_recv_tstamp(Date::monotonic());
    try {
        p->handle_message(msg);
    } catch (const ov::Exception& e) {
        // The link is dealt with in both cases. ENOTRECOVERABLE then travels on to the caller as
        // fatal for this node, while another error costs just this link.
        handle_failed(p);
        if (e.get_errno() == ENOTRECOVERABLE) throw;
        log_warn << "handling plenk protocol message failed: " << e.what();
        return;
    }
    if (p->state() == Proto::S_FAILED) {
        handle_failed(p);
        return;
    }
    // Reading the flag resets it, so one change triggers this work once. check_liveness reads the
    // remote addresses and the links' maps, so it has to follow update_addresses.
    if (p->check_changed_and_reset()) {
        update_addresses();
        check_liveness();
        reconnect();
    }
    // The link may have gone in the calls above.
    if (proto_map_->find(id) == proto_map_->end()) return;
    // Comparing with prev limits the call to the message that completed the handshake; later
    // messages find prev already at S_OK.
    if (prev != Proto::S_OK && p->state() == Proto::S_OK) handle_established(p);
}

// Returns the time of the next check; a call before that time changes nothing. The period counts
// from the start of this call, so a late call shifts the schedule: due at 10.0 s but called at
// 10.4 s with a 0.5 s period, the next check is due at 10.9 s.
Date Plenk::handle_timers()
{
    const Date now = Date::monotonic();
    if (!(now < next_check_)) {
        check_liveness();
        reconnect();
        next_check_ = now + check_period_;
    }
    return next_check_;
}

// Works in three steps: fail or ping links and collect the UUIDs behind working ones in live,
// compare live with the known addresses to find nodes out of reach, then choose relay links for
// those nodes.
void Plenk::check_liveness()
{
    const Date     now = Date::monotonic();
    std::set<UUID> live;
    // handle_failed may erase other links than the one it is given: walk the keys taken
    // beforehand, each link looked up again when its turn comes.
    std::vector<const void*> keys;
    keys.reserve(proto_map_->size());
    for (ProtoMap::const_iterator i = proto_map_->begin(); i != proto_map_->end(); ++i) keys.push_back(i->first);
    for (const void* key : keys) {
        ProtoMap::iterator i = proto_map_->find(key);
        if (i == proto_map_->end()) continue;
        Proto*             p  = ProtoMap::value(i);
        const Proto::State st = p->state();
        // A link whose socket never connected (a client that never finishes TLS) would
        // otherwise hold every pending address forever: INIT links time out too.
        const bool in_handshake = st == Proto::S_INIT || st == Proto::S_HANDSHAKE_SENT ||
                                  st == Proto::S_HANDSHAKE_WAIT || st == Proto::S_HANDSHAKE_RESPONSE_SENT;
        if (in_handshake && p->created() + handshake_timeout_ < now) {
            // Keepalives and the like refresh the receive time: the deadline to finish
            // the handshake runs from the link's creation, whatever the peer sends.
            log_info << self_string() << " handshake with " << p->socket()->remote_addr()
                     << " not completed in " << handshake_timeout_ << " (" << Conf::PlenkHandshakeTimeout
                     << "), closing the link";
            p->set_state(Proto::S_FAILED);
            handle_failed(p);
        } else if ((in_handshake || st == Proto::S_OK) && p->recv_tstamp() + peer_timeout_ < now) {
            if (addr_blacklist_.find(p->remote_addr()) == addr_blacklist_.end()) {
                log_info << self_string() << " connection to peer " << p->remote_uuid() << " with addr "
                         << p->remote_addr() << " timed out, no messages seen in " << peer_timeout_
                         << " (plenk.peer_timeout), socket stats: " << p->socket()->stats();
            }
            p->set_state(Proto::S_FAILED);
            handle_failed(p);
        } else if (st == Proto::S_OK) {
            const SocketStats stats = p->socket()->stats();
            if (stats.send_queue_length > 1023) {
                log_debug << self_string() << " socket send queue to " << " peer " << p->remote_uuid()
                          << " with addr " << p->remote_addr() << ", socket stats: " << stats;
            }
            // A keepalive is due after two thirds of the peer timeout without receiving or one
            // third without sending. With a timeout of 3 s that is 2 s and 1 s, so a quiet link
            // still shows the peer some traffic well before an equal timeout there runs out.
            if (p->recv_tstamp() + Period(peer_timeout_.get_nsecs() * 2 / 3) < now ||
                p->send_tstamp() + Period(peer_timeout_.get_nsecs() / 3) < now) {
                p->send_keepalive();
            }
            // send_keepalive may change the state, so it is read afresh instead of trusting st; a
            // link that failed here must not count as live.
            if (p->state() == Proto::S_FAILED) {
                handle_failed(p);
            } else {
                live.insert(p->remote_uuid());
            }
        }
    }

    bool               should_relay = false;
    std::set<UUID>     nonlive;
    std::string        nonlive_peers;
    for (AddrList::const_iterator i = remote_addrs_.begin(); i != remote_addrs_.end(); ++i) {
        const AddrEntry& e = AddrList::value(i);
        // A node is out of reach while its address has retries left and no live link has its UUID.
        // With max_retries 0, a retry_cnt of 0 still counts and 1 does not, so an address that is
        // given up does not keep relaying on by this test.
        if (e.retry_cnt() <= e.max_retries() && live.count(e.uuid()) == 0) {
            nonlive.insert(e.uuid());
            nonlive_peers += AddrList::key(i) + " ";
            should_relay = true;
        } else if (now < e.last_connect() + peer_timeout_) {
            // Holds relaying_ on for one peer timeout after the last connect: with a connect at 20
            // s and a timeout of 3 s, until 23 s.
            log_debug << "continuing relaying for " << (e.last_connect() + peer_timeout_ - now);
            should_relay = true;
        }
    }
    if (should_relay) {
        if (!relaying_) {
            log_info << self_string() << " turning message relay requesting on, nonlive peers: " << nonlive_peers;
            relaying_ = true;
        }
        // Built anew on each pass, because the entries are plain pointers to links and sockets,
        // and links and what they reach may have changed since.
        relay_set_.clear();
        std::vector<Proto*> candidates;
        for (ProtoMap::iterator i = proto_map_->begin(); i != proto_map_->end(); ++i) {
            if (ProtoMap::value(i)->state() == Proto::S_OK) candidates.push_back(ProtoMap::value(i));
        }
        // A greedy choice: take the link whose peer reaches the largest number of missing nodes,
        // strike those off and repeat. With X, Y and Z missing, A reaching X and Y, and B reaching
        // Z, A goes in first and B follows for Z. A node that no peer reaches is not struck off,
        // so the loop then uses up the candidates and each established link becomes a relay.
        while (!nonlive.empty() && !candidates.empty()) {
            size_t best = 0, best_count = 0;
            for (size_t c = 0; c < candidates.size(); ++c) {
                size_t count = 0;
                for (plenk::LinkMap::const_iterator l = candidates[c]->link_map().begin();
                     l != candidates[c]->link_map().end(); ++l) {
                    if (nonlive.count(l->uuid())) ++count;
                }
                // The first candidate seeds the choice. On equal counts, a best from a foreign
                // segment gives way to the later candidate, while one from the own segment stays,
                // which favours relays nearby.
                if (c == 0 || count > best_count ||
                    (count == best_count && candidates[best]->remote_segment() != segment_)) {
                    best       = c;
                    best_count = count;
                }
            }
            Proto* chosen = candidates[best];
            log_debug << "relay set maxel :" << *chosen << " count: " << best_count;
            relay_set_.insert(RelayEntry(chosen, chosen->socket().get()));
            for (plenk::LinkMap::const_iterator l = chosen->link_map().begin(); l != chosen->link_map().end(); ++l) {
                nonlive.erase(l->uuid());
            }
            // Taking the chosen link out shortens the list in each round, so the loop ends even
            // when that link reaches none of the missing nodes.
            candidates.erase(candidates.begin() + static_cast<long>(best));
        }
    } else if (relaying_) {
        log_info << self_string() << " turning message relay requesting off";
        relay_set_.clear();
        relaying_ = false;
    }
}

} // namespace tessel
