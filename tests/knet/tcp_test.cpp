// TCP and the V2G connection slot on port 51181.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "knet_rig.h"

using namespace knettest;

namespace {

// Plays the vehicle against the station's TCP layer and its V2G slot, checking the frames sent
// back and the connection state behind them. A test builds a rig, connects it, feeds segments in
// with Receive and drains the replies with Take. TakeMessage and Answer stand in for the V2G
// session on the other side of the slot. A queued answer leaves at a Pass, and retransmissions and
// timeouts run on Tick. The two sequence counters must be kept in step by hand: SendData moves the
// vehicle's, while each test moves the station's as it acknowledges data.
constexpr std::uint32_t kPeerIsn = 0x10203040;

// Option kind 2 with length 4, then the value with its high byte first: 1460 becomes 2, 4, 0x05,
// 0xB4.
Bytes Mss(std::uint16_t v) { return {2, 4, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

// A V2GTP message of `body` bytes, every byte distinct.
Bytes V2gtp(std::size_t body, std::uint8_t seed = 1) {
    // The eight header bytes end in a 32-bit body length, high byte first, that leaves out the
    // header itself. V2gtp(300) carries 00 00 01 2C there and is 308 bytes long in all.
    Bytes m = {0x01, 0xFE, 0x80, 0x01, static_cast<std::uint8_t>(body >> 24), static_cast<std::uint8_t>(body >> 16),
               static_cast<std::uint8_t>(body >> 8), static_cast<std::uint8_t>(body)};
    // The pattern wraps modulo 256, so in a longer body byte i equals byte i + 256.
    for (std::size_t i = 0; i < body; ++i) m.push_back(static_cast<std::uint8_t>(seed + i));
    return m;
}

// The station listening on the V2G port; the test plays the vehicle and keeps
// both sequence numbers.
struct TcpRig : KnetRig {
    // The port must be listening before the first SYN arrives, so the rig does it for each test.
    TcpRig() { EXPECT_EQ(plc::V2G_TCP_Listen(), 0); }

    // SYN, SYN-ACK, ACK.
    void Connect(Bytes synOptions = Mss(1460)) {
        // Plays the vehicle's half of the handshake and leaves both counters ready for data.
        Seg syn;
        syn.seq = kPeerIsn;
        syn.flags = plc::TCP_SYN;
        syn.options = synOptions;
        Receive(TcpSegment(syn));
        auto sent = Take();
        // An ASSERT in a helper returns from the helper alone. The calling test runs on with
        // counters that were not set, so the first failure reported is the one to look at.
        ASSERT_EQ(sent.size(), 1u);
        synAck = Parse(sent[0].frame);
        // A SYN takes up one sequence number in each direction, so the first data byte on either
        // side is the initial number plus 1.
        ours = synAck.seq() + 1;
        theirs = kPeerIsn + 1;
        Receive(TcpSegment(Ack()));
        ASSERT_TRUE(Take().empty());
        ASSERT_EQ(plc::V2G_TCP_WaitConnection(), 1);
    }
    // Builds a segment at the current counters. Tests that need a bad or partial segment start
    // from it and shift seq, ack or window, so their offsets are relative to the live connection.
    Seg Ack(std::uint8_t flags = plc::TCP_ACK) const {
        Seg s;
        s.seq = theirs;
        s.ack = ours;
        s.flags = flags;
        return s;
    }
    // Sends data in order; returns what the station sent back at once.
    std::vector<Sent> SendData(const Bytes& data, std::uint8_t flags = plc::TCP_ACK | plc::TCP_PSH) {
        Seg s = Ack(flags);
        s.data = data;
        Receive(TcpSegment(s));
        // Counts the whole of the data as taken, whatever the station acknowledged. Where a test
        // expects less to be accepted, it builds the segment itself and moves the counter by the
        // accepted part.
        theirs += static_cast<std::uint32_t>(data.size());
        return Take();
    }
    // What the V2G session does with a message: takes it out of the slot.
    Bytes TakeMessage() {
        plc::ClnConn& s = plc::mdbcln_conn[0];
        // Each bit of 0x43 must be set, the status word seen once a request has arrived, and the
        // slot must be in state 2. Otherwise the result is empty, so a comparison with the
        // expected message fails.
        if ((s.flags & 0x43) != 0x43 || s.state != 2) return {};
        // Clearing the flag is what frees the slot for the next message. The bytes stay in rxbuf,
        // which lets mdbcln_rx_keep hold on to a part of them afterwards.
        s.flags = static_cast<std::uint16_t>(s.flags & ~plc::CLN_NEWDATA);
        return Bytes(s.rxbuf, s.rxbuf + s.rxlen);
    }
    int Answer(const Bytes& answer) {
        // The copy places the answer in the transmit block and sets txlen, which the send then
        // queues. Its own result is dropped here: the caller sees what mdbcln_send returns, 0 for
        // queued.
        plc::knet_copy_exidata(static_cast<std::uint16_t>(answer.size()), answer.data());
        return plc::mdbcln_send(0, plc::mdb_conn->tx, plc::mdb_conn->txlen, 500);
    }

    // Kept after Connect so that tests can examine the handshake reply.
    Out synAck{};
    std::uint32_t ours = 0;    // next sequence number the station sends
    std::uint32_t theirs = 0;  // next sequence number the vehicle sends
};

}  // namespace

// The segment size is the smaller of the peer's MSS and 260, and 260 also stands when no usable
// MSS is found. With 8, 10 in front, the walk skips ten bytes and lands on 2, 4, 0, 100, giving
// 100. An option length of 0 would not move the walk forward, so it stops there and the MSS of 100
// behind it is not read.
TEST(TcpOpenTest, SynAckCarriesTheAnnouncedMssAndWindowAndTheSegmentSizeFollowsThePeer) {
    struct Case {
        const char* name;
        Bytes options;
        std::uint16_t mss;
    } cases[] = {
        {"MSS 1460", Mss(1460), 260},
        {"no options", {}, 260},
        {"MSS 200 after a NOP", {1, 1, 1, 1, 2, 4, 0, 200, 0, 0, 0, 0}, 200},
        {"unknown option first", {8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 2, 4, 0, 100, 0, 0}, 100},
        {"option length running past the header", {1, 1, 1, 30, 2, 4, 0, 100}, 260},
        {"option length 0 ends the walk", {3, 0, 2, 4, 0, 100, 0, 0}, 260},
    };
    for (const Case& c : cases) {
        // A new rig for each case, since the handshake must start from a listening port.
        TcpRig rig;
        rig.Connect(c.options);
        EXPECT_TRUE(rig.synAck.checksumOk) << c.name;
        EXPECT_EQ(rig.synAck.flags(), plc::TCP_SYN | plc::TCP_ACK) << c.name;
        // 20 bytes of fixed header plus the 4-byte MSS option.
        EXPECT_EQ(rig.synAck.tcpHeader(), 24u) << c.name;
        // 0x05A0 is 1440, a 1500-byte packet less 40 for IPv6 and 20 for TCP. It is the same
        // whatever the peer offered.
        EXPECT_EQ(Bytes(rig.synAck.upper.begin() + 20, rig.synAck.upper.begin() + 24), (Bytes{2, 4, 0x05, 0xA0}))
            << c.name;
        // The handshake announces 512, whereas later acknowledgements with an empty slot announce
        // 500, the room the slot really has.
        EXPECT_EQ(rig.synAck.window(), 512) << c.name;
        EXPECT_EQ(rig.synAck.ack(), kPeerIsn + 1) << c.name;
        EXPECT_EQ(rig.synAck.dport(), 49200) << c.name;
        EXPECT_EQ(rig.synAck.dst, kEvAddr) << c.name;
        EXPECT_EQ(plc::tcp_conn_table->mss, c.mss) << c.name;
        EXPECT_EQ(plc::mdbcln_conn[0].state, 2) << c.name;
        EXPECT_EQ(plc::mdbcln_conn[0].flags, plc::CLN_OPEN | plc::CLN_CONNECTED) << c.name;
    }
}

// Two connections made by the same steps must not start at the same number. The inner block ends
// the first rig before the second is built.
TEST(TcpOpenTest, InitialSequenceNumbersAreNotPredictable) {
    std::uint32_t first;
    {
        TcpRig rig;
        rig.Connect();
        first = rig.synAck.seq();
    }
    TcpRig rig;
    rig.Connect();
    EXPECT_NE(rig.synAck.seq(), first);
    // Unequal numbers are not enough: a small counter giving 1 and then 2 would pass the check
    // above. Both lying at or below 1000 therefore counts as a failure.
    EXPECT_FALSE(first <= 1000 && rig.synAck.seq() <= 1000);
}

TEST(TcpOpenTest, SegmentsThatMatchNothingAreResetToTheirSender) {
    TcpRig rig;
    Addr stranger = kEvAddr;
    stranger[15] = 0x99;
    Seg syn;
    // One above the listening port, so no connection or listener matches.
    syn.dport = 51182;
    syn.seq = 777;
    syn.flags = plc::TCP_SYN;
    Ip6 ip;
    rig.Receive(TcpSegment(syn));
    auto sent = rig.Take();
    ASSERT_EQ(sent.size(), 1u);
    Out rst = Parse(sent[0].frame);
    EXPECT_TRUE(rst.checksumOk);
    EXPECT_EQ(rst.flags(), plc::TCP_RST | plc::TCP_ACK);
    EXPECT_EQ(rst.seq(), 0u);
    // The SYN carried no acknowledgement, so the reset has sequence number 0 and acknowledges 777
    // plus 1 for the SYN itself.
    EXPECT_EQ(rst.ack(), 778u);
    EXPECT_EQ(rst.sport(), 51182);
    EXPECT_EQ(rst.dport(), 49200);
    // 14 bytes of Ethernet, 40 of IPv6 and 20 of TCP: a reset has neither options nor data.
    EXPECT_EQ(sent[0].frame.size(), 74u);

    // A stray segment of a stranger while the vehicle is connected: the reset
    // goes to the stranger, at the stranger's acknowledgement number.
    rig.Connect();
    Seg stray;
    stray.seq = 5000;
    stray.ack = 0xCAFEF00D;
    stray.data = {1, 2, 3};
    Bytes f = TcpSegment(stray);
    // Re-address from the stranger (checksum made for the new source).
    Bytes upper(f.begin() + 54, f.end());
    // The checksum field must be zero while the sum is formed. Frame then writes the new one at
    // offset 16, its third argument; the source address is part of the sum, so the old value would
    // not fit.
    upper[16] = upper[17] = 0;
    ip.src = stranger;
    ip.nextHeader = 6;
    rig.Receive(Frame(ip, upper, 16));
    sent = rig.Take();
    ASSERT_EQ(sent.size(), 1u);
    rst = Parse(sent[0].frame);
    EXPECT_EQ(rst.dst, stranger);
    // The stray segment has an acknowledgement number, so the reset takes that as its sequence
    // number and acknowledges 5000 plus the 3 data bytes.
    EXPECT_EQ(rst.seq(), 0xCAFEF00Du);
    EXPECT_EQ(rst.ack(), 5003u);
    EXPECT_EQ(plc::V2G_TCP_WaitConnection(), 1) << "the vehicle's connection stays";

    // A reset is never answered.
    Seg r;
    // Answering a reset with a reset could keep two hosts sending to each other without end, even
    // for a port nobody listens on.
    r.dport = 51182;
    r.flags = plc::TCP_RST;
    rig.Receive(TcpSegment(r));
    EXPECT_TRUE(rig.Take().empty());
}

// Covers four arrivals in turn: in order, repeated, ahead of the stream and overlapping. Each is
// acknowledged, but NEWDATA is set just when new bytes complete a message.
TEST(TcpDataTest, RequestReachesTheSlotIntactAndIsAcknowledgedOnce) {
    TcpRig rig;
    rig.Connect();
    const Bytes request = V2gtp(12);
    auto sent = rig.SendData(request);
    ASSERT_EQ(sent.size(), 1u);
    Out ack = Parse(sent[0].frame);
    EXPECT_EQ(ack.flags(), plc::TCP_ACK);
    EXPECT_EQ(ack.ack(), rig.theirs);
    EXPECT_EQ(ack.seq(), rig.ours);
    EXPECT_EQ(plc::mdbcln_status_get(0), 0x43);
    EXPECT_EQ(rig.TakeMessage(), request);

    // The same segment again (its acknowledgement was lost): acknowledged,
    // not delivered twice.
    rig.theirs -= static_cast<std::uint32_t>(request.size());
    sent = rig.SendData(request);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Parse(sent[0].frame).ack(), rig.theirs);
    EXPECT_EQ(plc::mdbcln_status_get(0) & plc::CLN_NEWDATA, 0);

    // A segment beyond the expected number is not taken: the expected number
    // is acknowledged again.
    Seg ahead = rig.Ack(plc::TCP_ACK | plc::TCP_PSH);
    // Leaves a gap of 5 bytes. Data behind a gap is dropped rather than stored, and the repeated
    // acknowledgement tells the sender where to resume.
    ahead.seq += 5;
    ahead.data = V2gtp(4);
    rig.Receive(TcpSegment(ahead));
    sent = rig.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Parse(sent[0].frame).ack(), rig.theirs);
    EXPECT_EQ(plc::mdbcln_status_get(0) & plc::CLN_NEWDATA, 0);

    // A retransmission that overlaps taken bytes gives only its new tail.
    const Bytes next = V2gtp(20, 0x40);
    rig.SendData(Bytes(next.begin(), next.begin() + 10));
    Seg overlap = rig.Ack(plc::TCP_ACK | plc::TCP_PSH);
    // The message is 28 bytes and 10 are already taken. The segment starts at the first of those,
    // so 10 are skipped and 18 are new, which is what the counter moves by.
    overlap.seq -= 10;
    overlap.data = next;
    rig.Receive(TcpSegment(overlap));
    rig.theirs += 18;
    EXPECT_EQ(rig.TakeMessage(), next);
    EXPECT_EQ(Parse(rig.Take().back().frame).ack(), rig.theirs);
}

// The 308-byte message arrives as 5, 195 and 108 bytes. The first part ends before the length
// field is complete, so the station cannot know the size yet; the second gives it the length, but
// not all of the body.
TEST(TcpDataTest, MessageSplitOverSegmentsIsGatheredUpToItsV2gtpLength) {
    TcpRig rig;
    rig.Connect();
    const Bytes request = V2gtp(300);
    // Split inside the header, then in the body.
    rig.SendData(Bytes(request.begin(), request.begin() + 5));
    EXPECT_EQ(plc::mdbcln_status_get(0) & plc::CLN_NEWDATA, 0);
    rig.SendData(Bytes(request.begin() + 5, request.begin() + 200));
    EXPECT_EQ(plc::mdbcln_status_get(0) & plc::CLN_NEWDATA, 0);
    rig.SendData(Bytes(request.begin() + 200, request.end()));
    EXPECT_EQ(rig.TakeMessage(), request);

    // Bytes that are no V2GTP message are handed on as they came.
    const Bytes junk = {0x55, 0x66, 0x77};
    rig.SendData(junk);
    EXPECT_EQ(rig.TakeMessage(), junk);
}

// Whole messages with the first bytes of the next behind them (the vehicle's
// window cut it): the session takes the whole ones and hands the first bytes
// back; the window then offers what the slot has free behind them, and the
// rest is gathered behind them into the whole message.
TEST(TcpDataTest, AMessageTheWindowCutIsGatheredBehindItsFirstBytes) {
    const Bytes first = V2gtp(40, 0x10), second = V2gtp(60, 0x70);
    // The cuts leave one header byte, part of the length field, the exact header, and the header
    // with 22 body bytes.
    for (std::size_t cut : {1u, 6u, 8u, 30u}) {
        TcpRig rig;
        rig.Connect();
        Bytes segment = first;
        segment.insert(segment.end(), second.begin(), second.begin() + static_cast<std::ptrdiff_t>(cut));
        rig.SendData(segment);
        ASSERT_EQ(rig.TakeMessage(), segment) << cut;
        // Keeps the cut bytes that lie behind the first message, here from offset 48. With a cut
        // of 30 the slot then has 500 - 30 = 470 bytes free, and the remaining 38 bytes of the
        // second message are put behind the kept ones.
        plc::mdbcln_rx_keep(0, static_cast<std::uint16_t>(first.size()), static_cast<std::uint16_t>(cut));
        EXPECT_EQ(plc::mdbcln_rx_room(0), 500 - cut) << cut;
        auto sent = rig.SendData(Bytes(second.begin() + static_cast<std::ptrdiff_t>(cut), second.end()));
        ASSERT_FALSE(sent.empty()) << cut;
        EXPECT_EQ(Parse(sent.back().frame).ack(), rig.theirs) << cut;
        // Equal to the second message alone: the kept bytes were moved to the front and nothing of
        // the first is left before them.
        EXPECT_EQ(rig.TakeMessage(), second) << cut;
    }
}

// The room an answer has in the transmit block: what the vehicle has not
// acknowledged stays; an answer with no room is not queued and says so.
TEST(TcpSlotTest, TransmitRoomFollowsTheAcknowledgements) {
    // Follows one 500-byte block through filling, sending and acknowledgement: 300 bytes leave
    // room for 200, another 200 leave none, and the room comes back by acknowledgement rather than
    // by sending.
    TcpRig rig;
    EXPECT_EQ(plc::mdbcln_tx_room(0), 0) << "before the connection";
    rig.Connect();
    EXPECT_EQ(plc::mdbcln_tx_room(0), 500);
    rig.SendData(V2gtp(10));
    rig.TakeMessage();
    ASSERT_EQ(rig.Answer(V2gtp(292)), 0);  // 300 bytes
    EXPECT_EQ(plc::mdbcln_tx_room(0), 200);
    // One byte more than the 200 that are free. The copy returns 1 and leaves txlen at 300, so the
    // answer already queued is not disturbed.
    const Bytes big(201, 0x33);
    EXPECT_EQ(plc::knet_copy_exidata(201, big.data()), 1);
    EXPECT_EQ(plc::mdb_conn->txlen, 300);
    EXPECT_EQ(rig.Answer(Bytes(big.begin(), big.end() - 1)), 0);
    EXPECT_EQ(plc::mdbcln_tx_room(0), 0);
    rig.Pass();
    ASSERT_EQ(rig.Take().size(), 1u);  // the first part, 260 bytes
    // Sent bytes still count as used, because they may have to be sent again.
    EXPECT_EQ(plc::mdbcln_tx_room(0), 0);
    // Acknowledged: its bytes leave room.
    rig.ours += 260;
    rig.Receive(TcpSegment(rig.Ack()));
    EXPECT_EQ(plc::mdbcln_tx_room(0), 260);
}

// A vehicle's fragment that never becomes a header is dropped when a whole
// message follows it: the message is taken, not swallowed.
TEST(TcpDataTest, AMalformedFragmentDoesNotSwallowTheNextMessage) {
    const Bytes request = V2gtp(40);
    // Each fragment is a valid beginning of a header, so it is held back. Joined to the request,
    // the 5-byte one would read as a length of 0x0001FE80, far beyond the slot, and the real
    // message would be lost if the fragment were kept.
    for (const Bytes& fragment : {Bytes{0x01, 0xFE, 0x80}, Bytes{0x01, 0xFE}, Bytes{0x01, 0xFE, 0x80, 0x01, 0x00}}) {
        TcpRig rig;
        rig.Connect();
        rig.SendData(fragment);
        EXPECT_EQ(plc::mdbcln_status_get(0) & plc::CLN_NEWDATA, 0);
        rig.SendData(request);
        EXPECT_EQ(rig.TakeMessage(), request) << fragment.size();
    }
}

// The slot holds 500 bytes with the header counted. A body of 493 (0x01ED) needs 501, and the
// announced length alone is enough to refuse it, before any body byte arrives. A body of 492 fits
// exactly.
TEST(TcpDataTest, RequestsLongerThanTheSlotSetOverflowAndAreNotStored) {
    struct Case {
        const char* name;
        Bytes segment;
    } cases[] = {
        {"V2GTP length beyond the slot", V2gtp(493)},
        {"header alone announcing more than the slot", {0x01, 0xFE, 0x80, 0x01, 0x00, 0x00, 0x01, 0xED}},
    };
    for (const Case& c : cases) {
        TcpRig rig;
        rig.Connect();
        rig.SendData(c.segment);
        EXPECT_EQ(plc::mdbcln_status_get(0) & plc::CLN_OVERFLOW, plc::CLN_OVERFLOW) << c.name;
        EXPECT_EQ(plc::mdbcln_status_get(0) & plc::CLN_NEWDATA, 0) << c.name;
    }
    // The largest message that fits, in two parts.
    TcpRig rig;
    rig.Connect();
    const Bytes request = V2gtp(492);
    rig.SendData(Bytes(request.begin(), request.begin() + 250));
    rig.SendData(Bytes(request.begin() + 250, request.end()));
    EXPECT_EQ(rig.TakeMessage(), request);
}

// Pins the result code for each refusal and the way the flag word changes from request to queued
// to sent.
TEST(TcpSlotTest, SendResultsAndFlagWord) {
    TcpRig rig;
    std::uint8_t data[10] = {};
    EXPECT_EQ(plc::mdbcln_send(0, data, 10, 500), 1) << "before the connection";
    rig.Connect();
    EXPECT_EQ(plc::mdbcln_send(0, nullptr, 10, 500), 5);
    EXPECT_EQ(plc::mdbcln_send(0, data, 0, 500), 4);
    EXPECT_EQ(plc::mdbcln_send(0, data, 600, 500), 3);
    EXPECT_EQ(plc::mdbcln_send(1, data, 10, 500), 6);
    // Sets leftovers of an earlier exchange, to show that queuing an answer clears all three and
    // leaves SENDPEND in their place.
    plc::mdbcln_conn[0].flags |= plc::CLN_NEWDATA | plc::CLN_OVERFLOW | plc::CLN_SENT;
    EXPECT_EQ(plc::mdbcln_send(0, data, 10, 500), 0);
    EXPECT_EQ(plc::mdbcln_status_get(0), plc::CLN_OPEN | plc::CLN_CONNECTED | plc::CLN_SENDPEND);
    // Replaced before the hand-over; refused after it until the next request.
    EXPECT_EQ(rig.Answer(V2gtp(4)), 0);
    // The pass hands the answer over: the state goes from 2 to 3 and SENT replaces SENDPEND. From
    // then on a further answer gets result 2.
    rig.Pass();
    EXPECT_EQ(rig.Take().size(), 1u);
    EXPECT_EQ(plc::mdbcln_conn[0].state, 3);
    EXPECT_EQ(plc::mdbcln_status_get(0), plc::CLN_OPEN | plc::CLN_CONNECTED | plc::CLN_SENT);
    EXPECT_EQ(rig.Answer(V2gtp(4)), 2);

    // An answer with no room behind the bytes in flight is not queued, and
    // never cut: those bytes stay as they were sent.
    Bytes big(620);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    plc::knet_copy_exidata(620, big.data());
    EXPECT_EQ(plc::mdb_conn->txlen, 12);
    EXPECT_EQ(Bytes(plc::mdb_conn->tx, plc::mdb_conn->tx + 12), V2gtp(4));
    EXPECT_EQ(plc::mdbcln_status_get(0) & plc::CLN_OVERFLOW, plc::CLN_OVERFLOW);
}

// The next request answered while the last answer is still unacknowledged:
// a retransmission carries exactly the first answer's bytes, and the second
// answer follows once the first is acknowledged.
TEST(TcpDataTest, AnAnswerStaysUntilAcknowledgedWhateverIsAnsweredMeanwhile) {
    TcpRig rig;
    rig.Connect();
    rig.SendData(V2gtp(10));
    rig.TakeMessage();
    const Bytes first = V2gtp(30, 0x90), second = V2gtp(20, 0x30);
    ASSERT_EQ(rig.Answer(first), 0);
    rig.Pass();
    auto sent = rig.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Parse(sent[0].frame).tcpData(), first);
    // The next request, acknowledging nothing of the answer.
    Seg req = rig.Ack(plc::TCP_ACK | plc::TCP_PSH);
    req.data = V2gtp(12, 0x55);
    rig.Receive(TcpSegment(req));
    rig.theirs += static_cast<std::uint32_t>(req.data.size());
    rig.Take();
    ASSERT_EQ(rig.TakeMessage(), req.data);
    ASSERT_EQ(rig.Answer(second), 0);
    // The retransmission: the first answer's bytes at its own number.
    Bytes again;
    // The first retransmission comes after 7 ticks, so 20 are plenty. Bare acknowledgements have
    // no PSH and are passed over.
    for (int tick = 0; tick < 20 && again.empty(); ++tick) {
        rig.Tick();
        for (const Sent& s : rig.Take()) {
            Out o = Parse(s.frame);
            if (o.flags() & plc::TCP_PSH) {
                EXPECT_EQ(o.seq(), rig.ours);
                again = o.tcpData();
            }
        }
    }
    EXPECT_EQ(again, first);
    // Acknowledging the 38 bytes releases the second answer, which the next pass sends from the
    // number right behind them.
    rig.ours += static_cast<std::uint32_t>(first.size());
    rig.Receive(TcpSegment(rig.Ack()));
    rig.Pass();
    sent = rig.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Parse(sent[0].frame).seq(), rig.ours);
    EXPECT_EQ(Parse(sent[0].frame).tcpData(), second);
}

// One segment is in flight at a time: a pass sends the next part just after the one before has
// been acknowledged.
TEST(TcpDataTest, AnswerGoesOutAtTheNextPollAndLongAnswersInSeveralSegments) {
    TcpRig rig;
    rig.Connect();
    rig.SendData(V2gtp(10));
    rig.TakeMessage();
    const Bytes answer = V2gtp(492, 0x80);  // 500 bytes: two segments of 260 and 240
    ASSERT_EQ(rig.Answer(answer), 0);
    Bytes received;
    for (std::size_t part : {260u, 240u}) {
        rig.Pass();
        auto sent = rig.Take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, 6);
        Out seg = Parse(sent[0].frame);
        EXPECT_TRUE(seg.checksumOk);
        EXPECT_EQ(seg.flags(), plc::TCP_PSH | plc::TCP_ACK);
        EXPECT_EQ(seg.seq(), rig.ours);
        EXPECT_EQ(seg.tcpData().size(), part);
        const Bytes data = seg.tcpData();
        received.insert(received.end(), data.begin(), data.end());
        // Nothing more while the part is unacknowledged.
        rig.Pass();
        EXPECT_TRUE(rig.Take().empty());
        rig.ours += static_cast<std::uint32_t>(part);
        rig.Receive(TcpSegment(rig.Ack()));
    }
    EXPECT_EQ(received, answer);
    rig.Pass();
    EXPECT_TRUE(rig.Take().empty());
    // Back in state 2, the slot takes a new answer without a new request, since nothing is
    // outstanding.
    EXPECT_EQ(plc::mdbcln_conn[0].state, 2);
    EXPECT_EQ(rig.Answer(V2gtp(3)), 0) << "ready again once everything was acknowledged";
}

TEST(TcpTimerTest, UnansweredDataIsRetransmittedOnTheBackOffTableThenReset) {
    TcpRig rig;
    rig.Connect();
    rig.SendData(V2gtp(10));
    rig.TakeMessage();
    const Bytes answer = V2gtp(30, 0x90);
    rig.Answer(answer);
    rig.Pass();
    ASSERT_EQ(rig.Take().size(), 1u);
    std::vector<int> at;
    std::vector<std::uint8_t> flags;
    // Ticks until the connection is closed; the bound of 2000 lies well above the expected 1344
    // and ends the loop if it never closes.
    for (int tick = 1; tick <= 2000 && plc::tcp_conn_table->state() != plc::TCP_CLOSED; ++tick) {
        rig.Tick();
        for (const Sent& s : rig.Take()) {
            Out o = Parse(s.frame);
            at.push_back(tick);
            flags.push_back(o.flags());
            if (o.flags() & plc::TCP_PSH) {
                EXPECT_EQ(o.tcpData(), answer);
                EXPECT_EQ(o.seq(), rig.ours);
            }
        }
    }
    // Eight retransmissions and the closing reset. The first transmission was taken before the
    // loop and is not among them.
    ASSERT_EQ(at.size(), 9u);
    // The wait doubles from the second gap on and stops growing at 448. The gaps add up to 1344
    // ticks, when the station gives up.
    const int gaps[] = {7, 7, 14, 28, 56, 112, 224, 448, 448};
    int prev = 0;
    for (std::size_t i = 0; i < at.size(); ++i) {
        EXPECT_EQ(at[i] - prev, gaps[i]) << "send " << i + 1;
        prev = at[i];
        EXPECT_EQ(flags[i], i < 8 ? (plc::TCP_PSH | plc::TCP_ACK) : (plc::TCP_RST | plc::TCP_ACK));
    }
    EXPECT_EQ(prev, 1344);
    EXPECT_EQ(plc::mdbcln_conn[0].state, 0) << "the slot closed";
    EXPECT_EQ(plc::V2G_TCP_WaitConnection(), 0);
}

TEST(TcpTimerTest, UnansweredSynAckIsSentFiveTimesThenTheRecordIsClosed) {
    // The handshake is made by hand here, because Connect would acknowledge the SYN-ACK.
    TcpRig rig;
    Seg syn;
    syn.seq = kPeerIsn;
    syn.flags = plc::TCP_SYN;
    rig.Receive(TcpSegment(syn));
    ASSERT_EQ(rig.Take().size(), 1u);
    std::vector<int> at;
    std::vector<std::uint8_t> flags;
    for (int tick = 1; tick <= 500 && plc::tcp_conn_table->state() != plc::TCP_CLOSED; ++tick) {
        rig.Tick();
        for (const Sent& s : rig.Take()) {
            at.push_back(tick);
            flags.push_back(Parse(s.frame).flags());
        }
    }
    // Measured from the first SYN-ACK. Four repeats follow it at 7, 14, 28 and 56, which makes
    // five sends, and at 112 a reset goes out instead.
    const int want[] = {7, 14, 28, 56, 112};
    ASSERT_EQ(at.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(at[i], want[i]);
        EXPECT_EQ(flags[i], i < 4 ? (plc::TCP_SYN | plc::TCP_ACK) : (plc::TCP_RST | plc::TCP_ACK));
    }
}

TEST(TcpCloseTest, StationCloseRunsThroughTimeWaitAndEndsAfterAThousandTicks) {
    TcpRig rig;
    rig.Connect();
    // The flag is a request; the FIN goes out when the next pass sees it.
    plc::Flag_CloseTCP = 1;
    rig.Pass();
    auto sent = rig.Take();
    ASSERT_EQ(sent.size(), 1u);
    Out fin = Parse(sent[0].frame);
    EXPECT_EQ(fin.flags(), plc::TCP_FIN | plc::TCP_ACK);
    EXPECT_EQ(fin.seq(), rig.ours);
    EXPECT_EQ(plc::mdbcln_conn[0].state, 0) << "the slot is closed at once";
    // A FIN takes up one sequence number, like a SYN, so the acknowledgement must cover it before
    // the station moves on to FIN_WAIT_2.
    rig.ours += 1;
    rig.Receive(TcpSegment(rig.Ack()));
    EXPECT_EQ(plc::tcp_conn_table->state(), plc::TCP_FIN_WAIT_2);
    rig.Receive(TcpSegment(rig.Ack(plc::TCP_FIN | plc::TCP_ACK)));
    rig.theirs += 1;
    sent = rig.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Parse(sent[0].frame).flags(), plc::TCP_ACK);
    EXPECT_EQ(Parse(sent[0].frame).ack(), rig.theirs);
    EXPECT_EQ(plc::tcp_conn_table->state(), plc::TCP_TIME_WAIT);
    // A late segment is acknowledged and ends the close request.
    rig.Receive(TcpSegment(rig.Ack()));
    EXPECT_EQ(rig.Take().size(), 1u);
    EXPECT_EQ(plc::Flag_CloseTCP, 0);
    // The connection survives 999 ticks in TIME_WAIT and closes on the 1000th, without sending
    // anything.
    for (int i = 0; i < 999; ++i) rig.Tick();
    EXPECT_EQ(plc::tcp_conn_table->state(), plc::TCP_TIME_WAIT);
    rig.Tick();
    EXPECT_EQ(plc::tcp_conn_table->state(), plc::TCP_CLOSED);
    EXPECT_TRUE(rig.Take().empty());
}

TEST(TcpCloseTest, PeerCloseIdleCloseAndResets) {
    {
        SCOPED_TRACE("the vehicle closes");
        TcpRig rig;
        rig.Connect();
        rig.Receive(TcpSegment(rig.Ack(plc::TCP_FIN | plc::TCP_ACK)));
        rig.theirs += 1;
        auto sent = rig.Take();
        ASSERT_EQ(sent.size(), 1u);
        // The station answers with its own FIN in the same segment, so one more acknowledgement
        // from the vehicle closes the connection with no TIME_WAIT.
        EXPECT_EQ(Parse(sent[0].frame).flags(), plc::TCP_FIN | plc::TCP_ACK);
        EXPECT_EQ(Parse(sent[0].frame).ack(), rig.theirs);
        EXPECT_EQ(plc::V2G_TCP_WaitConnection(), 0);
        rig.ours += 1;
        rig.Receive(TcpSegment(rig.Ack()));
        EXPECT_EQ(plc::tcp_conn_table->state(), plc::TCP_CLOSED);
    }
    {
        SCOPED_TRACE("idle for an hour of ticks");
        TcpRig rig;
        rig.Connect();
        // Starts just short of the limit instead of ticking through it: the first tick reaches the
        // limit less 1 and does nothing, the second reaches the limit and sends the FIN.
        plc::tcp_conn_table->idleTicks = plc::kTcpIdleLimit - 2;
        rig.Tick();
        EXPECT_TRUE(rig.Take().empty());
        rig.Tick();
        auto sent = rig.Take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(Parse(sent[0].frame).flags(), plc::TCP_FIN | plc::TCP_ACK);
    }
    {
        SCOPED_TRACE("resets count only at the expected sequence number");
        TcpRig rig;
        rig.Connect();
        Seg rst = rig.Ack(plc::TCP_RST);
        rst.seq += 1;
        rig.Receive(TcpSegment(rst));
        EXPECT_EQ(plc::V2G_TCP_WaitConnection(), 1);
        // Tries one below the expected number after one above it. Both are ignored; just the exact
        // number ends the connection, and none of the three resets draws a reply.
        rst.seq -= 2;
        rig.Receive(TcpSegment(rst));
        EXPECT_EQ(plc::V2G_TCP_WaitConnection(), 1);
        rig.Receive(TcpSegment(rig.Ack(plc::TCP_RST)));
        EXPECT_EQ(plc::V2G_TCP_WaitConnection(), 0);
        EXPECT_EQ(plc::tcp_conn_table->state(), plc::TCP_CLOSED);
        EXPECT_TRUE(rig.Take().empty());
    }
}

TEST(TcpInputTest, HeaderFieldsOutOfBoundsDropTheSegment) {
    // Edits the raw TCP bytes of a SYN that the listening port would otherwise take. The checksum
    // is made after the edit, so the drop is down to the header field. A 12-byte segment has no
    // checksum field, hence -1.
    auto build = [](auto edit) {
        Seg s;
        s.seq = kPeerIsn;
        s.flags = plc::TCP_SYN;
        s.data = {};
        Bytes f = TcpSegment(s);
        Bytes upper(f.begin() + 54, f.end());
        edit(upper);
        Ip6 ip;
        ip.nextHeader = 6;
        return Frame(ip, upper, upper.size() >= 18 ? 16 : -1);
    };
    struct Case {
        const char* name;
        Bytes frame;
    } cases[] = {
        {"data offset past the segment", build([](Bytes& u) { u[12] = 6 << 4; })},
        {"data offset below 5", build([](Bytes& u) { u[12] = 4 << 4; })},
        {"shorter than a TCP header", build([](Bytes& u) { u.resize(12); })},
    };
    for (const Case& c : cases) {
        TcpRig rig;
        rig.Receive(c.frame);
        EXPECT_TRUE(rig.Take().empty()) << c.name;
        EXPECT_EQ(plc::tcp_conn_table->state(), plc::TCP_CLOSED) << c.name;
        EXPECT_GE(plc::knet_counters.badHeader, 1u) << c.name;
    }
}

TEST(TcpCloseTest, CloseRequestWaitsForTheLastPartOfAnAnswer) {
    TcpRig rig;
    rig.Connect();
    rig.SendData(V2gtp(10));
    rig.TakeMessage();
    ASSERT_EQ(rig.Answer(V2gtp(492)), 0);
    // Set while all 500 bytes are still waiting. Acting on it at once would cut the answer, so the
    // FIN has to come third, after the parts of 260 and 240.
    plc::Flag_CloseTCP = 1;
    std::vector<std::uint8_t> flags;
    for (int i = 0; i < 3; ++i) {
        rig.Pass();
        auto sent = rig.Take();
        ASSERT_EQ(sent.size(), 1u);
        Out o = Parse(sent[0].frame);
        flags.push_back(o.flags());
        // Data bytes count one each and a FIN counts one, so the same step acknowledges all three
        // segments.
        rig.ours += static_cast<std::uint32_t>(o.tcpData().size() + ((o.flags() & plc::TCP_FIN) ? 1 : 0));
        rig.Receive(TcpSegment(rig.Ack()));
    }
    EXPECT_EQ(flags, (std::vector<std::uint8_t>{plc::TCP_PSH | plc::TCP_ACK, plc::TCP_PSH | plc::TCP_ACK,
                                                 plc::TCP_FIN | plc::TCP_ACK}));
    EXPECT_EQ(plc::tcp_conn_table->state(), plc::TCP_FIN_WAIT_2);
}

namespace {

// A neighbour solicitation of the station from the vehicle with the given
// options behind the target.
Bytes SolicitationWithOptions(const Bytes& options) {
    // 8 bytes of ICMPv6 header with its reserved field, then the 16-byte target address; 135 is
    // the neighbour solicitation type.
    Bytes m(24, 0);
    m[0] = 135;
    std::memcpy(m.data() + 8, kStationAddr.data(), 16);
    m.insert(m.end(), options.begin(), options.end());
    Ip6 ip;
    ip.dst = kStationSolicited;
    // An IPv6 multicast address maps to 33:33 followed by its last four bytes.
    ip.ethDst = {0x33, 0x33, 0xFF, 0x0A, 0x0B, 0x0C};
    return Frame(ip, m, 2);
}

Bytes Slla() {
    // Source link-layer address option: type 1, length 1 in units of 8 bytes, then the 6-byte MAC.
    Bytes o = {1, 1};
    o.insert(o.end(), kEvMac.begin(), kEvMac.end());
    return o;
}

}  // namespace

// Segments a hostile or sloppy peer sends into the established connection,
// each crafted from the connection's own sequence numbers, and one
// solicitation whose option runs past the packet. After every case the
// connection still carries a request and its answer byte for byte.
TEST(TcpPeerTest, ForgedAndSloppySegmentsNeitherCutTheConnectionNorLoseStreamBytes) {
    struct Answer {
        std::uint8_t flags;
        std::int32_t seq;  // relative to the station's next sequence number
        std::int32_t ack;  // relative to the vehicle's next sequence number
        std::uint16_t window;
    };
    const Bytes twenty = V2gtp(12, 0x20);
    const Bytes full = V2gtp(492, 0x30);  // fills the slot exactly
    // 520 bytes: a message that fills the slot and 20 more that cannot fit.
    Bytes fullAndMore = full;
    fullAndMore.insert(fullAndMore.end(), twenty.begin(), twenty.end());
    struct Case {
        const char* name;
        // Brings the connection into the state the case needs. It runs before the counters are
        // saved, so the expected answer is relative to the state it leaves.
        std::function<void(TcpRig&)> before;
        // Built late, from the live counters. An empty result means that no frame is sent and just
        // the pass is watched.
        std::function<Bytes(const TcpRig&)> frame;
        std::optional<Answer> answer;  // none: nothing is sent
        Bytes delivered;               // the message the slot then holds, if any
    } cases[] = {
        {"SYN far outside the window",
         nullptr,
         [](const TcpRig& r) {
             // A SYN inside an open connection gets a bare acknowledgement with the current
             // numbers, neither a reset nor a new handshake.
             Seg s = r.Ack(plc::TCP_SYN);
             s.seq = 555;
             s.ack = 0;
             return TcpSegment(s);
         },
         Answer{plc::TCP_ACK, 0, 0, 500},
         {}},
        {"SYN at the expected sequence number",
         nullptr,
         [](const TcpRig& r) { return TcpSegment(r.Ack(plc::TCP_SYN)); },
         Answer{plc::TCP_ACK, 0, 0, 500},
         {}},
        {"SYN while an answer is unacknowledged",
         [](TcpRig& r) {
             r.SendData(V2gtp(4));
             r.TakeMessage();
             // The 14 bytes of this answer stay unacknowledged and the rig's counter is not moved,
             // so the reply to the SYN is expected 14 above it.
             r.Answer(V2gtp(6, 0x70));
             r.Pass();
             r.Take();
         },
         [](const TcpRig& r) { return TcpSegment(r.Ack(plc::TCP_SYN | plc::TCP_ACK)); },
         Answer{plc::TCP_ACK, 14, 0, 500},
         {}},
        {"the vehicle's window is 0: a 20-byte answer waits",
         [](TcpRig& r) {
             r.SendData(V2gtp(4));
             r.TakeMessage();
             Seg closed = r.Ack();
             // The answer is queued against a closed window, so the pass in the run must send
             // nothing. It goes out later, when the run opens the window.
             closed.window = 0;
             r.Receive(TcpSegment(closed));
             r.Answer(V2gtp(12, 0x50));
         },
         [](const TcpRig&) { return Bytes{}; },
         std::nullopt,
         {}},
        {"520 bytes against the window: 500 taken, the rest not acknowledged",
         nullptr,
         [&](const TcpRig& r) {
             Seg s = r.Ack(plc::TCP_ACK | plc::TCP_PSH);
             // The acknowledgement stops at 500 and the window falls to 0, so a real sender knows
             // that the last 20 bytes have to be sent again.
             s.data = fullAndMore;
             return TcpSegment(s);
         },
         Answer{plc::TCP_ACK, 0, 500, 0},
         full},
        {"501 bytes of no V2GTP message: 500 taken",
         nullptr,
         [](const TcpRig& r) {
             Seg s = r.Ack(plc::TCP_ACK | plc::TCP_PSH);
             s.data = Bytes(501, 0x33);
             return TcpSegment(s);
         },
         Answer{plc::TCP_ACK, 0, 500, 0},
         Bytes(500, 0x33)},
        {"a message waits in the slot: the next is not taken",
         [](TcpRig& r) { r.SendData(V2gtp(4, 0x90)); },
         [&](const TcpRig& r) {
             Seg s = r.Ack(plc::TCP_ACK | plc::TCP_PSH);
             s.data = twenty;
             return TcpSegment(s);
         },
         Answer{plc::TCP_ACK, 0, 0, 0},
         V2gtp(4, 0x90)},
        {"part of a message gathered: the window is what is left, and no more is taken",
         [&](TcpRig& r) {
             auto sent = r.SendData(Bytes(full.begin(), full.begin() + 300));
             ASSERT_EQ(sent.size(), 1u);
             EXPECT_EQ(Parse(sent[0].frame).window(), 200);
         },
         [&](const TcpRig& r) {
             Seg s = r.Ack(plc::TCP_ACK | plc::TCP_PSH);
             // 220 bytes are offered against a window of 200. The first 200 complete the message
             // and the 20 behind it are left unacknowledged.
             s.data = Bytes(fullAndMore.begin() + 300, fullAndMore.end());
             return TcpSegment(s);
         },
         Answer{plc::TCP_ACK, 0, 200, 0},
         full},
        {"urgent pointer 4 on a 20-byte message",
         nullptr,
         [&](const TcpRig& r) {
             Seg s = r.Ack(plc::TCP_ACK | plc::TCP_PSH | plc::TCP_URG);
             // The urgent pointer has no effect on the stream: all 20 bytes are delivered, whether
             // it points inside the data or beyond it.
             s.urgent = 4;
             s.data = twenty;
             return TcpSegment(s);
         },
         Answer{plc::TCP_ACK, 0, 20, 0},
         twenty},
        {"urgent pointer 200 on a 20-byte message",
         nullptr,
         [&](const TcpRig& r) {
             Seg s = r.Ack(plc::TCP_ACK | plc::TCP_PSH | plc::TCP_URG);
             s.urgent = 200;
             s.data = twenty;
             return TcpSegment(s);
         },
         Answer{plc::TCP_ACK, 0, 20, 0},
         twenty},
        {"data without ACK",
         nullptr,
         [&](const TcpRig& r) {
             // Without the ACK flag the segment is dropped without a reply and its data is not
             // taken.
             Seg s = r.Ack(plc::TCP_PSH);
             s.data = twenty;
             return TcpSegment(s);
         },
         std::nullopt,
         {}},
        {"data acknowledging 100000 bytes never sent",
         nullptr,
         [&](const TcpRig& r) {
             Seg s = r.Ack(plc::TCP_ACK | plc::TCP_PSH);
             // An acknowledgement outside what can be valid costs the segment its data too, and
             // the station restates its own numbers.
             s.ack += 100000;
             s.data = twenty;
             return TcpSegment(s);
         },
         Answer{plc::TCP_ACK, 0, 0, 500},
         {}},
        {"data acknowledging further back than any window",
         nullptr,
         [&](const TcpRig& r) {
             Seg s = r.Ack(plc::TCP_ACK | plc::TCP_PSH);
             // 70000 is more than the largest window a 16-bit field can express.
             s.ack -= 70000;
             s.data = twenty;
             return TcpSegment(s);
         },
         Answer{plc::TCP_ACK, 0, 0, 500},
         {}},
        {"an empty segment below the window (keep-alive, probe)",
         nullptr,
         [](const TcpRig& r) {
             Seg s = r.Ack();
             // One below the expected number and empty, it brings nothing new, but the sender is
             // waiting for a sign of life and gets an acknowledgement.
             s.seq -= 1;
             return TcpSegment(s);
         },
         Answer{plc::TCP_ACK, 0, 0, 500},
         {}},
        {"solicitation whose option claims 255 x 8 bytes",
         nullptr,
         [](const TcpRig&) { return SolicitationWithOptions({1, 255, 0, 0x11, 0x22, 0x33, 0x44, 0x55}); },
         std::nullopt,
         {}},
        {"solicitation whose second option runs past the packet",
         nullptr,
         [](const TcpRig&) {
             Bytes o = Slla();
             // The first option is usable, but the second claims 16 bytes and has 8. The message
             // is dropped whole, not answered from its good part.
             o.insert(o.end(), {14, 2, 0, 0, 0, 0, 0, 0});
             return SolicitationWithOptions(o);
         },
         std::nullopt,
         {}},
        {"solicitation with an option of length 0",
         nullptr,
         [](const TcpRig&) {
             Bytes o = Slla();
             // An option of length 0 would not move the walk forward, so the message is dropped
             // instead.
             o.insert(o.end(), {14, 0, 0, 0, 0, 0, 0, 0});
             return SolicitationWithOptions(o);
         },
         std::nullopt,
         {}},
    };
    // One case at a time: a failed assertion ends its case, not the table.
    auto run = [&](const Case& c) {
        TcpRig rig;
        rig.Receive(SolicitationWithOptions(Slla()));  // the first goes unanswered
        rig.Connect();
        rig.Pass();
        rig.Take();
        if (c.before) c.before(rig);
        // Drops whatever the preparation made the station send, so that the replies counted below
        // belong to the frame under test.
        rig.Take();
        const std::uint32_t ours = rig.ours, theirs = rig.theirs;
        const Bytes frame = c.frame(rig);
        if (!frame.empty()) rig.Receive(frame);
        rig.Pass();
        auto sent = rig.Take();
        if (c.answer) {
            ASSERT_EQ(sent.size(), 1u);
            Out o = Parse(sent[0].frame);
            EXPECT_TRUE(o.checksumOk);
            EXPECT_EQ(o.flags(), c.answer->flags);
            // Unsigned addition wraps modulo 2^32, as sequence numbers do.
            EXPECT_EQ(o.seq(), ours + static_cast<std::uint32_t>(c.answer->seq));
            EXPECT_EQ(o.ack(), theirs + static_cast<std::uint32_t>(c.answer->ack));
            EXPECT_EQ(o.window(), c.answer->window);
            EXPECT_TRUE(o.tcpData().empty());
            // Moves on by the accepted bytes alone, so the request sent later joins the stream
            // where the station expects it.
            rig.theirs += static_cast<std::uint32_t>(c.answer->ack);
        } else {
            // The text behind the check is evaluated just when the check fails, so sent[0] is not
            // touched while the list is empty.
            EXPECT_TRUE(sent.empty()) << sent.size() << " frames, the first " << int(Parse(sent[0].frame).upper[0]);
        }
        EXPECT_EQ(plc::tcp_conn_table->state(), plc::TCP_ESTABLISHED);
        EXPECT_EQ(plc::mdbcln_status_get(0) & plc::CLN_CONNECTED, plc::CLN_CONNECTED);
        EXPECT_EQ(rig.TakeMessage(), c.delivered);

        // Everything sent is acknowledged and the vehicle's window open:
        // whatever is still pending goes out, then a request and its answer
        // cross byte for byte.
        rig.ours = plc::tcp_conn_table->snd_nxt + plc::tcp_conn_table->len;
        Seg open = rig.Ack();
        open.window = 64240;
        rig.Receive(TcpSegment(open));
        // Each pass can release one waiting segment, and it is acknowledged at once so that the
        // next may follow.
        for (int i = 0; i < 3; ++i) {
            rig.Pass();
            for (const Sent& s : rig.Take()) {
                Out o = Parse(s.frame);
                if (o.tcpData().empty()) continue;
                EXPECT_EQ(o.seq(), rig.ours);
                rig.ours += static_cast<std::uint32_t>(o.tcpData().size());
                rig.Receive(TcpSegment(rig.Ack()));
            }
        }
        rig.Take();
        const Bytes request = V2gtp(30, 0xA0);
        sent = rig.SendData(request);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(Parse(sent[0].frame).ack(), rig.theirs);
        EXPECT_EQ(rig.TakeMessage(), request);
        const Bytes answer = V2gtp(40, 0xC0);
        ASSERT_EQ(rig.Answer(answer), 0);
        rig.Pass();
        sent = rig.Take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(Parse(sent[0].frame).seq(), rig.ours);
        EXPECT_EQ(Parse(sent[0].frame).tcpData(), answer);
        // The station answers the vehicle's solicitations as before.
        rig.Receive(SolicitationWithOptions(Slla()));
        sent = rig.Take();
        ASSERT_EQ(sent.size(), 1u);
        // 136 is a neighbour advertisement: the malformed solicitations have not stopped the
        // station from answering good ones.
        EXPECT_EQ(Parse(sent[0].frame).upper[0], 136);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

// The vehicle's window bounds the answer: a small window cuts it, a closed
// one holds it while probes on the back-off table ask for the window, for as
// long as the vehicle answers; the answer goes out whole once it opens.
TEST(TcpPeerTest, ClosedWindowHoldsTheAnswerAndIsProbedUntilItOpens) {
    TcpRig rig;
    rig.Connect();
    rig.SendData(V2gtp(4));
    rig.TakeMessage();
    // An empty acknowledgement that changes nothing but the announced window.
    auto windowAck = [&](std::uint16_t wnd) {
        Seg s = rig.Ack();
        s.window = wnd;
        rig.Receive(TcpSegment(s));
    };
    windowAck(10);
    const Bytes answer = V2gtp(12, 0x50);
    ASSERT_EQ(rig.Answer(answer), 0);
    rig.Pass();
    auto sent = rig.Take();
    ASSERT_EQ(sent.size(), 1u);
    Bytes received = Parse(sent[0].frame).tcpData();
    // The answer has 20 bytes and the window allows 10, fewer than the segment size of 260, so the
    // window decides.
    EXPECT_EQ(received.size(), 10u) << "no more than the vehicle's window";
    rig.ours += 10;
    windowAck(0);
    rig.Pass();
    EXPECT_TRUE(rig.Take().empty()) << "nothing while the window is closed";

    std::vector<int> probeAt;
    for (int tick = 1; tick <= 3000; ++tick) {
        rig.Tick();
        for (const Sent& s : rig.Take()) {
            Out o = Parse(s.frame);
            EXPECT_EQ(o.flags(), plc::TCP_ACK);
            EXPECT_TRUE(o.tcpData().empty());
            // The probe sits one below the next number, which the vehicle has already
            // acknowledged. It brings no data but still obliges the vehicle to reply with its
            // window.
            EXPECT_EQ(o.seq(), rig.ours - 1);
            EXPECT_EQ(o.ack(), rig.theirs);
            probeAt.push_back(tick);
            // The reply is what keeps the connection open: unanswered data would end in a reset at
            // tick 1344, while answered probes go on past it.
            windowAck(0);  // the vehicle answers each probe, still closed
        }
    }
    // 7, 7, 14 ... 448 ticks apart, then every 448.
    const std::vector<int> want = {7, 14, 28, 56, 112, 224, 448, 896, 1344, 1792, 2240, 2688};
    EXPECT_EQ(probeAt, want);
    EXPECT_EQ(plc::tcp_conn_table->state(), plc::TCP_ESTABLISHED) << "probes answered never end the connection";

    // The remaining 10 bytes go out from the number right behind the first 10, so the two parts
    // join into the whole answer.
    windowAck(512);
    rig.Pass();
    sent = rig.Take();
    ASSERT_EQ(sent.size(), 1u);
    Out rest = Parse(sent[0].frame);
    EXPECT_EQ(rest.seq(), rig.ours);
    const Bytes tail = rest.tcpData();
    received.insert(received.end(), tail.begin(), tail.end());
    EXPECT_EQ(received, answer);
}
