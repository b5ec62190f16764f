#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# Checks libostrel.so as a consumer sees it: check_library.sh LIB SYMBOL_FILE.
# Fails on:
# - a defined dynamic symbol that is not a documented export, a documented
#   export that is missing, or a disagreement with the names of the symbol
#   file (src/libostrel.sym);
# - a symbol file with another version node than OSTREL_1, or with its names
#   out of order, or an export not bound to OSTREL_1;
# - an undefined symbol other than the messaging calls, the two application
#   callbacks, the system manager, libc and libcrypto (so no C++ runtime);
# - a DT_NEEDED set other than exactly libsysmgr.so, libcrypto.so.3 and
#   libc.so.6;
# - a soname other than libostrel.so.1.
set -u
export LC_ALL=C   # one collation for sort, comm and the symbol file's order
lib=$1
symbol_file=$2
fail=0

documented="
kiv_send_cert_app_req kiv_send_cert_app_req_remote
kiv_cert_app_register kiv_get_cert_notify_type kiv_send_cert_dispatch kiv_get_req_type_from_cert_reply
create_kiv_verify_cert_req create_kiv_revocation_check_cert_req create_kiv_get_all_cert_info_req
create_kiv_verify_cert_req_remote
kiv_verify_cert kiv_verify_cert_remote kiv_revocation_check_cert kiv_get_verify_cert_from_reply
kiv_get_revocation_check_cert_from_reply is_ldap_server_group_in_use
pack_cert_info_to_reply unpack_cert_info_from_reply
kiv_get_cert_info_from_reply kiv_get_cert_info_from_notification kiv_get_all_cert_info
remote_cert_lookup kiv_cert_store_path_persistent kiv_cert_store_path_runtime
set_remote_cert_lookup get_remote_cert_lookup get_cert_store_path_persistent get_cert_store_path_runtime
kiv_get_cert_store_path kiv_get_ca_name_from_cert_info
"

sorted() { tr ' ' '\n' | sed '/^$/d' | sort -u; }

# The names between "global:" and "local:", in the file's order.
symbol_file_names() {
  sed -n '/^[[:space:]]*global:/,/^[[:space:]]*local:/p' "$symbol_file" |
    sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);[[:space:]]*$/\1/p'
}

nodes=$(sed -n 's/^\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*{.*/\1/p' "$symbol_file")
if [ "$nodes" != "OSTREL_1" ]; then echo "symbol file version nodes are:" $nodes; fail=1; fi
listed=$(symbol_file_names)
if [ "$listed" != "$(echo "$listed" | sort -u)" ]; then
  echo "symbol file names are not sorted and unique:"; diff <(echo "$listed") <(echo "$listed" | sort -u); fail=1
fi

# Defined dynamic symbols, the version node itself (type A) aside; each one
# is bound to OSTREL_1 and compared without its version suffix.
defined=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}')
unbound=$(echo "$defined" | grep -v '@@OSTREL_1$' || true)
if [ -n "$unbound" ]; then echo "exports not bound to OSTREL_1:"; echo "$unbound"; fail=1; fi
exported=$(echo "$defined" | sed 's/@.*//' | sort -u)
built=$(echo "$listed" | sorted)
undocumented=$(comm -23 <(echo "$exported") <(echo "$documented" | sorted))
missing=$(comm -13 <(echo "$exported") <(echo "$built"))
unbuilt=$(comm -23 <(echo "$exported") <(echo "$built"))
if [ -n "$undocumented" ]; then echo "undocumented exports:"; echo "$undocumented"; fail=1; fi
if [ -n "$missing" ]; then echo "in the symbol file but not exported:"; echo "$missing"; fail=1; fi
if [ -n "$unbuilt" ]; then echo "exported but not in the symbol file:"; echo "$unbuilt"; fail=1; fi
absent=$(comm -13 <(echo "$exported") <(echo "$documented" | sorted))
if [ -n "$absent" ]; then echo "documented but not exported:"; echo "$absent"; fail=1; fi
notlisted=$(comm -23 <(echo "$built") <(echo "$documented" | sorted))
if [ -n "$notlisted" ]; then echo "symbol file names undocumented symbols:"; echo "$notlisted"; fail=1; fi

# Undefined symbols: the platform's, the host's callbacks, libc, libcrypto.
bad_undef=$(nm -D --undefined-only "$lib" | awk '{print $NF}' | grep -vE \
  '^(mts_(send|rr_token_get|drop|recv|payload_get|payload_size|opc_get|is_response|options_set)|kiv_cert_rcb_process_(notification|response)|sysmgr_vdc_get)$|@GLIBC_|@OPENSSL_3|^(__gmon_start__|_ITM_deregisterTMCloneTable|_ITM_registerTMCloneTable)$' || true)
if [ -n "$bad_undef" ]; then echo "unexpected undefined symbols:"; echo "$bad_undef"; fail=1; fi

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
expected_needed=$(printf '%s\n' libc.so.6 libcrypto.so.3 libsysmgr.so | sort)
if [ "$needed" != "$expected_needed" ]; then
  echo "dependencies are:" $needed
  echo "expected exactly:" $expected_needed
  fail=1
fi

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libostrel.so.1" ]; then echo "soname is '$soname', not libostrel.so.1"; fail=1; fi

if [ $fail -eq 0 ]; then
  echo "exports ($(echo "$exported" | wc -l)):" $exported
  echo "dependencies:" $needed
fi
exit $fail
