// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// How the library's C boundary is written.  This header holds no code: it
// is the one place the convention is written down, and every source file
// of src/ that defines C names follows it.
//
// 1. The implementation lives in namespace ostrel::<subsystem> (msg, req,
//    certinfo, store), inside an anonymous namespace: no other file reaches
//    it except through its C name.  What files share goes in a header of
//    the subsystem (msg/exchange.h) or of the wire format (ostrel/wire/).
// 2. C data, exported or internal, is defined in one extern "C" block
//    before the code that uses it.
// 3. The C functions come last, in one extern "C" { ... } block.  Each body
//    is one statement, the call of its implementation named in full
//    (return ostrel::req::verify(...);): no logic, no using-directives.
// 4. One subsystem calls another through the C name
//    (create_kiv_get_all_cert_info_req, kiv_send_cert_req_and_recv), the
//    road an application's call takes too.
#pragma once
