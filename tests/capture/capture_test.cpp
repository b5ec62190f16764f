// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel capture and ostrel chart against ostrel-simd on a bus of the
// test's own, whose store holds 16 certificates (a get-all reply of 16
// records): the capture is pcapng that our reader and Wireshark's tools
// take, whole after SIGTERM, with the traffic as it crossed.
#include "capture_fixture.h"

namespace capture_test {
namespace {

TEST_F(CaptureTest, TrafficGoesIntoPcapngThatIsWholeAfterSigterm) {
    const std::string file = (dir / "cap.pcapng").string();
    // Only the service's opcodes: each run of the tool first asks on the
    // control address who serves the bus.
    auto cap = capture({"--opcode", "8438", "--opcode", "7950", file});
    ASSERT_EQ(ostrel({"verify", cert("valid.pem")}), 0);
    ASSERT_EQ(ostrel({"ldap-group", "corp-directory"}), 0);
    ASSERT_EQ(ostrel({"certs"}), 0);
    ASSERT_TRUE(wait_for_text(file, "extra-13.pem"));  // the records' reply is in
    cap->signal(SIGTERM);
    EXPECT_EQ(cap->wait(), 0) << slurp(dir / "capture.err");

    const Capture c = read_capture(file);
    ASSERT_TRUE(c.ok) << c.why;
    EXPECT_EQ(c.user_appl, "ostrel " + std::string(kVersion));
    EXPECT_EQ(c.link_types, std::vector<uint16_t>{pcapng::kLinkTypeUser0});
    ASSERT_EQ(c.packets.size(), 6u);  // three requests, three replies
    const uint32_t opcodes[] = {8438, 8438, 7950, 7950, 8438, 8438};
    uint64_t last = 0;
    for (size_t i = 0; i < c.packets.size(); ++i) {
        const pcapng::Packet &p = c.packets[i];
        const std::optional<mts_bus::Copy> copy = copy_of(p);
        ASSERT_TRUE(copy) << i;
        EXPECT_EQ(copy->frame.h.opcode, opcodes[i]) << i;
        EXPECT_EQ(copy->frame.h.kind, i % 2 == 0 ? mts_bus::Kind::send : mts_bus::Kind::deliver) << i;
        EXPECT_EQ(p.time, copy->head.time_ns / 1000) << i;  // microseconds, the hub's time
        EXPECT_GE(p.time, last);
        last = p.time;
        EXPECT_EQ(p.captured, mts_bus::kCopyHeadSize + mts_bus::kHeaderSize + copy->frame.h.payload_len);
        EXPECT_STREQ(i % 2 == 0 ? copy->head.from_comm : copy->head.to_comm, tool_comm());
        EXPECT_EQ(i % 2 == 0 ? copy->head.to_pid : copy->head.from_pid, static_cast<uint32_t>(simd->pid()));
    }
    // A capture read while it is written ends inside a block: the packets
    // before it are read, and stay readable in a copy of what was read.
    const std::string cut = (dir / "cut.pcapng").string();
    fs::copy_file(file, cut);
    fs::resize_file(cut, c.bytes->size() - 6);
    const Capture part = [&] { return read_capture(cut); }();
    EXPECT_FALSE(part.ok);
    ASSERT_EQ(part.packets.size(), 5u) << part.why;
    for (const pcapng::Packet &p : part.packets) EXPECT_TRUE(copy_of(p));
    if (*kCapinfos == '\0') GTEST_SKIP() << "capinfos is not installed (tools/setup.sh installs it)";
    Child info({kCapinfos, "-c", "-M", file}, dir / "capinfos.out", dir / "capinfos.err");
    EXPECT_EQ(info.wait(), 0) << slurp(dir / "capinfos.err");
    EXPECT_NE(slurp(dir / "capinfos.out").find("Number of packets:   6"), std::string::npos)
        << slurp(dir / "capinfos.out");
}

TEST_F(CaptureTest, OpcodeAndCountLimitWhatGoesToStandardOutput) {
    // The test opens the file and hands the descriptor over as standard output, where the file
    // name "-" makes the capture write.
    const int out = open((dir / "ldap.pcapng").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    auto cap = capture({"--opcode", "7950", "--count", "2", "-"}, out);
    // The child got its own copy of the descriptor at the fork, so the test's can go.
    close(out);
    // These two frames carry another opcode. They must neither appear in the file nor count
    // towards the limit of 2, which the LDAP request and its reply fill.
    ASSERT_EQ(ostrel({"verify", cert("valid.pem")}), 0);
    ASSERT_EQ(ostrel({"ldap-group", "guests"}), 1);
    // No signal is sent. If the count were ignored, wait() would kill the capture at its limit and
    // return 137.
    EXPECT_EQ(cap->wait(), 0) << slurp(dir / "capture.err");  // it stops by itself
    const Capture c = read_capture(dir / "ldap.pcapng");
    ASSERT_TRUE(c.ok) << c.why;
    ASSERT_EQ(c.packets.size(), 2u);
    for (const pcapng::Packet &p : c.packets) EXPECT_EQ(copy_of(p)->frame.h.opcode, 7950u);
    // The s suffix makes a string of all seven bytes, NUL included; a plain literal would end at
    // the sixth.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(copy_of(c.packets[0])->frame.payload), 7), "guests\0"s);
}

TEST_F(CaptureTest, RefusesATerminalAndAFileItCannotWrite) {
    // Sets up a pseudo-terminal. The slave side can be opened only after grantpt and unlockpt, and
    // O_NOCTTY keeps it from becoming the test's controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // The output path may be empty, because Child does not open it when it is given a descriptor.
    Child on_tty(tool({"capture", "-"}), "", dir / "tty.err", slave);
    close(slave);
    EXPECT_EQ(on_tty.wait(), 2);
    EXPECT_NE(slurp(dir / "tty.err").find("will not write a capture to a terminal"), std::string::npos)
        << slurp(dir / "tty.err");
    // Kept open until the child has ended, since closing the master hangs up the terminal that is
    // the child's standard output.
    close(master);

    // The exit codes tell the causes apart: 2 for a terminal, 5 for a file that cannot be written,
    // 4 for a bus that nobody serves.
    EXPECT_EQ(ostrel({"capture", (dir / "no" / "such" / "dir.pcapng").string()}), 5);
    EXPECT_NE(slurp(dir / "run.err").find("cannot write"), std::string::npos) << slurp(dir / "run.err");
    EXPECT_EQ(ostrel({"capture", "--bus", (dir / "nobody").string(), (dir / "x.pcapng").string()}), 4);
}

TEST_F(CaptureTest, CopiesTheBusDroppedAreCountedOnTheNextPacket) {
    if (kUnderValgrind) GTEST_SKIP() << "needs more traffic than memcheck runs in time";
    const std::string file = (dir / "drops.pcapng").string();
    auto cap = capture({"--all", file});  // the control traffic too
    cap->signal(SIGSTOP);  // reads nothing: the hub's queue for it fills (1 MiB), then copies drop
    const std::string long_name(60000, 'g');  // a request of some 60 KB
    for (int i = 0; i < 30; ++i) ASSERT_EQ(ostrel({"ldap-group", long_name}), 1);
    cap->signal(SIGCONT);
    // Until the capture has read what waited, the hub drops its copies of
    // newer calls too: a call goes out until one is in the file whole.  Each
    // asks for a group of its own, and the capture stops only once the
    // latest call's reply is in: copies of a call after the one found
    // could still be on their way, or be dropped with no packet after them
    // to count them.
    unsigned late = 0;
    std::string group;
    for (bool in = false; !in && late < 100; ++late) {
        group = "late-" + std::to_string(late);
        ASSERT_EQ(ostrel({"ldap-group", group}), 1);
        in = wait_for_copies(file, [&](const Copies &c) { return ldap_answered(c, group); },
                             std::chrono::milliseconds(2000));
    }
    ASSERT_TRUE(wait_for_copies(file, [&](const Copies &c) { return ldap_answered(c, group); }));
    cap->signal(SIGTERM);
    EXPECT_EQ(cap->wait(), 0);
    const Capture c = read_capture(file);
    ASSERT_TRUE(c.ok) << c.why;
    uint64_t dropped = 0;
    for (const pcapng::Packet &p : c.packets) {
        if (p.dropped == 0) continue;
        dropped += p.dropped;
        EXPECT_EQ(std::string(p.comment, p.comment_len),
                  std::to_string(p.dropped) + (p.dropped == 1 ? " copy" : " copies") +
                      " dropped by the bus before this one");
    }
    EXPECT_GT(dropped, 0u);
    // Every copy is in the file or counted: per run of the tool its request,
    // its reply, and the question of who serves the bus with its answer.
    EXPECT_EQ(c.packets.size() + dropped, (30u + late) * 4);
    Child chart(tool({"chart", file}), dir / "chart.svg", dir / "chart.err");
    ASSERT_EQ(chart.wait(), 0) << slurp(dir / "chart.err");
    EXPECT_NE(slurp(dir / "chart.svg").find("dropped by the bus here"), std::string::npos);
}

// A capture that a signal stops keeps the copies that had reached it.  A
// second capture shows when they have: the hub hands each copy to its
// monitors in the order they connected.
TEST_F(CaptureTest, ASignalStopsTheCaptureWithTheCopiesThatHadReachedIt) {
    const std::string file = (dir / "stopped.pcapng").string(), seen = (dir / "seen.pcapng").string();
    auto cap = capture({file});
    cap->signal(SIGSTOP);  // it reads nothing: the copies wait in its socket
    auto witness = capture({seen}, -1, "witness");
    ASSERT_EQ(ostrel({"ldap-group", "guests"}), 1);
    ASSERT_TRUE(wait_for_copies(seen, [](const Copies &c) { return ldap_answered(c, "guests"); }));
    // A stopped process does not act on SIGTERM until it continues. Sent in this order, the signal
    // is already pending when the capture wakes, with the copies still unread in its socket; the
    // other way round it might read them before the signal came.
    cap->signal(SIGTERM);
    cap->signal(SIGCONT);
    EXPECT_EQ(cap->wait(), 0) << slurp(dir / "capture.err");
    const Capture c = read_capture(file);
    ASSERT_TRUE(c.ok) << c.why;
    Copies copies;
    for (const pcapng::Packet &p : c.packets)
        if (const std::optional<mts_bus::Copy> copy = copy_of(p)) copies.push_back(*copy);
    // copy_of leaves out what it cannot parse, so equal counts show that each packet in the file
    // is a sound copy.
    EXPECT_EQ(copies.size(), c.packets.size());
    EXPECT_TRUE(ldap_answered(copies, "guests")) << copies.size() << " copies";
    witness->signal(SIGTERM);
    EXPECT_EQ(witness->wait(), 0) << slurp(dir / "witness.err");
}

TEST_F(CaptureTest, TheChartShowsAnInjectedDelayOnTheReplyItHeldBack) {
    const std::string file = (dir / "delay.pcapng").string();
    auto cap = capture({"--all", file});  // the control traffic too, drawn with --all
    ASSERT_EQ(ostrel({"fault", "add", "opcode=8438,type=3,action=delay:300ms"}), 0);
    ASSERT_EQ(ostrel({"ldap-group", "corp-directory"}), 0);
    ASSERT_EQ(ostrel({"verify", cert("valid.pem")}), 0);
    ASSERT_EQ(ostrel({"certs"}), 0);
    ASSERT_TRUE(wait_for_text(file, "extra-13.pem"));
    cap->signal(SIGTERM);
    ASSERT_EQ(cap->wait(), 0);
    Child chart(tool({"chart", "--all", file}), dir / "chart.svg", dir / "chart.err");
    ASSERT_EQ(chart.wait(), 0) << slurp(dir / "chart.err");
    const std::string svg = slurp(dir / "chart.svg");
    const std::vector<std::string> t = svg_texts(svg);
    const auto find = [&](const std::string &start) {
        for (const std::string &x : t)
            if (x.rfind(start, 0) == 0) return x;
        ADD_FAILURE() << "no text starts with " << start << " in\n" << svg;
        return std::string();
    };
    // Each of the three runs of the tool asks who serves the bus first.
    EXPECT_EQ(find("ostrel chart of delay.pcapng"), "ostrel chart of delay.pcapng: 15 messages, 5 endpoints");
    find("ostrel-simd[" + std::to_string(simd->pid()) + "]");  // a lifeline per endpoint
    find("ostrel fault add");
    find("fault opcode=8438,type=3,action=delay:300ms");
    find("CERT_OPC_LDAP_GROUP_IN_USE ldap-group corp-directory");
    find("CERT_OPC_APP_REQ verify");
    const std::string held = find("CERT_OPC_APP_REQ verify reply: status 0, ");
    EXPECT_NE(held.find(", fault delay:300ms"), std::string::npos) << held;
    EXPECT_GE(answer_ms(held), 300.0) << held;
    for (const std::string quick : {"CERT_OPC_LDAP_GROUP_IN_USE ldap-group corp-directory reply: in use, ",
                                    "CERT_OPC_APP_REQ get-all reply: 16 records, "}) {
        const std::string r = find(quick);
        EXPECT_GE(answer_ms(r), 0.0) << r;
        EXPECT_LT(answer_ms(r), 300.0) << r;
        EXPECT_EQ(r.find("fault"), std::string::npos) << r;
    }
    if (*kRsvgConvert == '\0') GTEST_SKIP() << "rsvg-convert is not installed (tools/setup.sh installs it)";
    Child png({kRsvgConvert, (dir / "chart.svg").string(), "-o", (dir / "chart.png").string()}, dir / "png.out",
              dir / "png.err");
    EXPECT_EQ(png.wait(), 0) << slurp(dir / "png.err");
    EXPECT_EQ(slurp(dir / "png.err"), "");
    EXPECT_EQ(slurp(dir / "chart.png").substr(1, 3), "PNG");
}

TEST_F(CaptureTest, TheChartRefusesWhatIsNoCapture) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // tool reads it.
    std::ofstream(dir / "text.pcapng") << "no capture at all";
    const std::string whole = slurp(fs::path(kDemoDir) / "certs" / "valid.der");
    std::ofstream(dir / "der.pcapng", std::ios::binary) << whole;
    // A capture cut inside its first packet.
    const std::string file = (dir / "cut.pcapng").string();
    auto cap = capture({file});
    ASSERT_EQ(ostrel({"ldap-group", "guests"}), 1);
    ASSERT_TRUE(wait_for_text(file, "guests"));
    cap->signal(SIGTERM);
    ASSERT_EQ(cap->wait(), 0);
    const std::string bytes = slurp(file);
    // A block is at least 12 bytes long, so taking 10 off the end leaves the last block cut.
    std::ofstream(dir / "short.pcapng", std::ios::binary) << bytes.substr(0, bytes.size() - 10);
    struct Case {
        std::string file, message;
    } const cases[] = {
        {"text.pcapng", "it is no pcapng file"},
        {"der.pcapng", "it is no pcapng file"},
        {"short.pcapng", "it ends inside a block"},
        {"missing.pcapng", "No such file or directory"},
        {".", "not a regular file"},
    };
    // "missing.pcapng" is not created by the test, and "." stands for the test's directory itself.
    // run.err is truncated for each run, so a message cannot come from the case before.
    for (const Case &c : cases) {
        EXPECT_EQ(ostrel({"chart", (dir / c.file).string()}), 5) << c.file;
        EXPECT_NE(slurp(dir / "run.err").find(c.message), std::string::npos) << c.file << ": " << slurp(dir / "run.err");
    }
    // The same capture in full is accepted, so the refusal of the short one is due to the missing
    // bytes.
    EXPECT_EQ(ostrel({"chart", file}), 0);
}

TEST_F(CaptureTest, TheDissectorShowsEveryFieldAsItWasSent) {
    if (*kTshark == '\0') GTEST_SKIP() << "tshark is not installed (tools/setup.sh installs it)";
    const std::string file = (dir / "tour.pcapng").string();
    // The service's opcodes only, not the question of who serves the bus
    // that each run of the tool asks first.
    auto cap = capture({"--opcode", "8438", "--opcode", "7946", "--opcode", "7950", "--opcode", "8455", "--opcode",
                        "8456", "--opcode", "8457", "--opcode", "8458", file});
    // The six runs differ in opcode, type, format or flags, which lets the checks below pick out a
    // packet by one field's value.
    ASSERT_EQ(ostrel({"verify", cert("valid.pem")}), 0);
    ASSERT_EQ(ostrel({"verify", cert("valid.der"), "--format", "DER", "--remote", "site-a", "site-b",
                      "--remote-flags", "2"}),
              0);
    ASSERT_EQ(ostrel({"verify", cert("revoked.pem"), "--flags", "1"}), 1);
    ASSERT_EQ(ostrel({"revocation-check", cert("revoked.pem")}), 1);
    ASSERT_EQ(ostrel({"ldap-group", "corp-directory"}), 0);
    ASSERT_EQ(ostrel({"certs"}), 0);
    Child watch(tool({"watch", "--count", "1", "--timeout", "60"}), dir / "watch.out", dir / "watch.err");
    // The store may change only once the watcher says that it is watching; a change before that
    // could pass without a notification to it.
    ASSERT_TRUE(wait_for_text(dir / "watch.err", "watching"));
    fs::copy(fs::path(kDemoDir) / "certs" / "unknown-root-ca.pem", dir / "store" / "unknown-root-ca.pem");
    ASSERT_EQ(watch.wait(), 0) << slurp(dir / "watch.err");
    // The new file's name reaches the capture in the notification, which the watcher may have read
    // before the capture wrote its copy.
    ASSERT_TRUE(wait_for_text(file, "unknown-root-ca.pem"));
    cap->signal(SIGTERM);
    ASSERT_EQ(cap->wait(), 0);

    const std::vector<Fields> p = dissected(file);
    ASSERT_EQ(p.size(), 13u);  // six requests and their replies, the notification
    // Finds the packet where |key| has |value|, passing over the first |nth| matches. The count
    // goes down only on a match, so 1 gives the second. After a failure it returns a static empty
    // object, so the reference stays valid and the test goes on.
    const auto packet = [&](const std::string &key, const std::string &value, size_t nth = 0) -> const Fields & {
        static const Fields none;
        for (const Fields &f : p)
            for (const std::string &v : all(f, key))
                if (v == value && nth-- == 0) return f;
        ADD_FAILURE() << "no packet with " << key << " " << value;
        return none;
    };
    // The copy head and the frame header of the first request.
    const Fields &req = p[0];
    EXPECT_EQ(one(req, "ostrel.from.comm"), tool_comm());
    EXPECT_EQ(one(req, "ostrel.to.comm"), "ostrel-simd");
    EXPECT_EQ(one(req, "ostrel.to.pid"), std::to_string(simd->pid()));
    EXPECT_EQ(one(req, "ostrel.to.conn"), "0");
    // Values are compared as tshark prints them, as text. Kind 4 is a send, and the request's
    // flags show as eight hex digits.
    EXPECT_EQ(one(req, "ostrel.kind"), "4");
    EXPECT_EQ(one(req, "ostrel.opcode"), "8438");
    EXPECT_EQ(one(req, "ostrel.response"), "0");
    EXPECT_EQ(one(req, "ostrel.addr"), "fe:00:00:00:00:00:00:00");
    EXPECT_EQ(one(req, "ostrel.req.type"), "3");
    EXPECT_EQ(one(req, "ostrel.req.format"), "2");
    EXPECT_EQ(one(req, "ostrel.req.flags"), "0x00000000");
    EXPECT_EQ(one(req, "ostrel.req.cert_len"), std::to_string(fs::file_size(cert("valid.pem"))));
    EXPECT_EQ(one(p[1], "ostrel.response"), "1");
    // The reply carries the token of its request, which is what ties the two together.
    EXPECT_EQ(one(p[1], "ostrel.token"), one(req, "ostrel.token"));
    EXPECT_EQ(one(p[1], "ostrel.verify.status"), "0");
    EXPECT_EQ(one(p[1], "ostrel.verify.detail").substr(0, 2), "ok");

    const Fields &remote = packet("ostrel.opcode", "7946");
    EXPECT_EQ(one(remote, "ostrel.remote.name1"), "site-a");
    EXPECT_EQ(one(remote, "ostrel.remote.name2"), "site-b");
    // Format 1 is the DER certificate given here; the PEM files of the other requests show as 2.
    EXPECT_EQ(one(remote, "ostrel.req.format"), "1");
    EXPECT_EQ(one(remote, "ostrel.req.flags"), "0x00000002");
    EXPECT_EQ(one(remote, "ostrel.req.cert_len"), std::to_string(fs::file_size(cert("valid.der"))));
    EXPECT_EQ(one(packet("ostrel.req.flags", "0x00000001"), "ostrel.req.cert_len"),
              std::to_string(fs::file_size(cert("revoked.pem"))));
    EXPECT_EQ(one(packet("ostrel.verify.status", "23"), "ostrel.opcode"), "8438");
    // Type 2 is the revocation check; verify requests carry 3 in the same field.
    EXPECT_EQ(one(packet("ostrel.req.type", "2"), "ostrel.req.format"), "2");
    EXPECT_EQ(one(packet("ostrel.revoke.status", "1"), "ostrel.reply.type"), "2");
    EXPECT_EQ(one(packet("ostrel.ldap.group", "corp-directory"), "ostrel.opcode"), "7950");
    // The first packet with this opcode is the request, so 1 asks for the second, the reply.
    EXPECT_EQ(one(packet("ostrel.opcode", "7950", 1), "ostrel.ldap.in_use"), "1");

    const Fields &records = packet("ostrel.certinfo.count", "16");
    // One value per record shows that neither the dissector nor flatten lost or merged any of the
    // 16.
    EXPECT_EQ(all(records, "ostrel.record").size(), 16u);
    EXPECT_EQ(all(records, "ostrel.record.long_text").size(), 16u);
    const std::vector<std::string> files = all(records, "ostrel.record.mid_text_2");
    for (int i = 1; i <= 13; ++i)
        EXPECT_NE(std::find(files.begin(), files.end(), "extra-" + std::to_string(i) + ".pem"), files.end()) << i;
    EXPECT_NE(std::find(files.begin(), files.end(), "root-ca.pem"), files.end());
    // 43 in all: 39 for the 13 copies of valid.pem and 4 for the three CAs of the store.
    EXPECT_EQ(all(records, "ostrel.record.ca_file").size(), 13u * 3 + 1 + 2 + 1);  // ca_count files each: valid.pem has three CAs

    const Fields &notification = packet("ostrel.notify.type", "1");
    EXPECT_EQ(one(notification, "ostrel.opcode"), "8455");
    // A notification is not an answer to a request, so its response flag is clear.
    EXPECT_EQ(one(notification, "ostrel.response"), "0");
    EXPECT_EQ(one(notification, "ostrel.certinfo.count"), "1");
    EXPECT_EQ(one(notification, "ostrel.record.mid_text_2"), "unknown-root-ca.pem");
    for (const Fields &f : p) EXPECT_EQ(f.count("ostrel.malformed"), 0u) << one(f, "_ws.expert.message");

    // Each field filters.
    EXPECT_EQ(passing(file, "ostrel.opcode == 8438"), 8u);
    EXPECT_EQ(passing(file, "ostrel.verify.status != 0"), 1u);
    EXPECT_EQ(passing(file, "ostrel.remote.name2 == \"site-b\""), 1u);
    // No record names a copy of valid.pem as a CA file, so the filter finds nothing; the next line
    // finds the same name in the field that does hold it. The two fields must not be mixed up.
    EXPECT_EQ(passing(file, "ostrel.certinfo.count == 16 && ostrel.record.ca_file == \"extra-7.pem\""), 0u);
    EXPECT_EQ(passing(file, "ostrel.record.mid_text_2 == \"extra-7.pem\""), 1u);
}

TEST_F(CaptureTest, AMalformedFrameIsMarkedMalformedAndNothingFails) {
    if (*kTshark == '\0') GTEST_SKIP() << "tshark is not installed (tools/setup.sh installs it)";
    // A real reply cut short by an injected fault...
    const std::string file = (dir / "cut.pcapng").string();
    auto cap = capture({"--all", file});  // the control service's answers too
    ASSERT_EQ(ostrel({"fault", "add", "opcode=8438,type=3,action=truncate:100"}), 0);
    ASSERT_EQ(ostrel({"fault", "list"}), 0);
    EXPECT_EQ(ostrel({"verify", cert("valid.pem")}), 4);
    // The cut reply comes last, after the daemon's note of the fault.
    ASSERT_TRUE(wait_for_copies(file, [](const Copies &copies) {
        return std::any_of(copies.begin(), copies.end(),
                           [](const mts_bus::Copy &c) { return is_reply(c, 8438) && c.frame.h.payload_len == 100; });
    }));
    cap->signal(SIGTERM);
    ASSERT_EQ(cap->wait(), 0);
    std::vector<Fields> p = dissected(file);
    size_t marked = 0;
    for (const Fields &f : p)
        if (f.count("ostrel.malformed") != 0) {
            ++marked;
            EXPECT_EQ(one(f, "ostrel.payload_len"), "100");
            EXPECT_EQ(one(f, "_ws.expert.message"), "verify reply of 100 bytes, not 1040");
        }
    EXPECT_EQ(marked, 1u);
    EXPECT_EQ(passing(file, "ostrel.fault"), 1u);  // the daemon's note of the fault
    // The control service's answers read too: the fault list, and who serves the bus.
    EXPECT_EQ(passing(file, "ostrel.control.faults == 1 && ostrel.control.fault.spec contains \"truncate:100\""), 1u);
    EXPECT_GE(passing(file, "ostrel.identity.name == \"ostrel-simd\" && ostrel.identity.faults == 1 && "
                            "ostrel.identity.store == \"" + (dir / "store").string() + "\""),
              1u);

    // ...and packets that are no copy at all.
    std::vector<std::vector<uint8_t>> bad = {
        {1, 2, 3},
        std::vector<uint8_t>(64, 0),  // a copy of what=0
        std::vector<uint8_t>(64 + 20, 0),
    };
    std::vector<uint8_t> frame(64 + 32 + 4, 0);
    frame[11] = 1, frame[67] = 8, frame[71] = 3, frame[74] = 0x20, frame[75] = 0xF6, frame[91] = 200;  // 200 bytes said
    bad.push_back(frame);
    std::vector<uint8_t> entries(64 + 32 + 16 + 44, 0);
    entries[11] = 1, entries[67] = 8, entries[71] = 3, entries[74] = 0x20, entries[75] = 0xF6;
    entries[91] = 60, entries[96 + 3] = 1, entries[96 + 11] = 60, entries[96 + 15] = 1, entries[112 + 2] = 0x27;
    bad.push_back(entries);  // an entry of 9984 bytes in a reply of 60
    uint32_t seed = 12345;
    for (int n = 0; n < 40; ++n) {
        std::vector<uint8_t> noise(static_cast<size_t>(64 + 32 + (n * 37) % 1200));
        for (uint8_t &b : noise) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
        noise[8] = noise[9] = noise[10] = 0, noise[11] = 1;  // frames, whose header and payload are noise
        bad.push_back(noise);
    }
    std::vector<uint8_t> bytes(4096);
    const std::string crafted = (dir / "crafted.pcapng").string();
    std::ofstream out(crafted, std::ios::binary);
    const auto put = [&](auto write, size_t size) {
        bytes.assign(size, 0);
        pcapng::LeWriter w(bytes.data(), bytes.size());
        write(w);
        ASSERT_TRUE(w.ok());
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    put([](auto &w) { pcapng::put_section_header(w, {}); }, pcapng::section_header_size({}));
    put([](auto &w) { pcapng::put_interface(w, pcapng::kLinkTypeUser0, 65536, {}); }, pcapng::interface_size({}));
    for (const auto &b : bad)
        put([&](auto &w) { pcapng::put_packet(w, 1, b.data(), static_cast<uint32_t>(b.size()), {}); },
            pcapng::packet_size(b.size(), {}));
    out.close();
    p = dissected(crafted);
    ASSERT_EQ(p.size(), bad.size());
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(p[i].count("ostrel.malformed"), 1u) << i;
    EXPECT_EQ(one(p[4], "_ws.expert.message"), "entry 1 has length 9984");
    for (size_t i = 0; i < p.size(); ++i)
        for (const std::string &m : all(p[i], "_ws.expert.message"))
            EXPECT_EQ(m.find("does not read"), std::string::npos) << i << ": " << m;  // the dissector's own fault
}

}  // namespace
}  // namespace capture_test
