// The subcommands that work in process, without the service: decode,
// encode, paths and ca-name.
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <storemap.h>
#include <sysmgr.h>

#include "commands.h"

namespace ostrel::tool {

namespace {

// The records of a certificate information reply file; false after an
// error message, with the exit code in |*exit|.
bool decode_file(const char *command, const std::string &path, Records *records, uint32_t *n, int *exit) {
    std::string why;
    std::optional<Bytes> payload = read_input(path, &why);
    if (!payload) {
        error(command, why);
        *exit = kExitInput;
        return false;
    }
    if (payload->size() > UINT32_MAX) {
        error(command, path + ": too large for a payload");
        *exit = kExitInput;
        return false;
    }
    kiv_cert_info *raw = nullptr;
    const uint32_t rc =
        unpack_cert_info_from_reply(payload->data(), static_cast<uint32_t>(payload->size()), &raw, n);
    records->reset(raw);
    if (rc != 0) {
        const std::optional<std::string> failure = failure_text(rc);
        error(command, path + ": " + (failure ? *failure : "the reply carries the service status " + hex32(rc)));
        *exit = kExitFailed;
        return false;
    }
    return true;
}

// The runtime store's fixed paths lead to the simulator's store.
void map_store(const Globals &g) {
    if (!g.no_sim) storemap_set_root(g.store.c_str());
    if (g.vdc) setenv("SYSMGR_VDC", std::to_string(*g.vdc).c_str(), 1);
}

std::string mapped(const std::string &path) {
    char buf[8192];
    return storemap_map(path.c_str(), buf, sizeof buf) == 1 ? std::string(buf) : path;
}

}  // namespace

int run_decode(const Globals &, const DecodeArgs &a) {
    Records records;
    uint32_t n = 0;
    int exit = kExitOk;
    if (!decode_file("decode", a.file, &records, &n, &exit)) return exit;
    if (a.json)
        Output::json_line({{"records", records_json(records.get(), n)}});
    else
        Output::write(n == 0 ? "no records\n" : records_table(records.get(), n));
    return kExitOk;
}

int run_encode(const Globals &, const EncodeArgs &a) {
    const char *cmd = "encode";
    std::string why;
    std::optional<Bytes> text = read_input(a.file, &why);
    if (!text) {
        error(cmd, why);
        return kExitInput;
    }
    const json doc = json::parse(text->begin(), text->end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
        error(cmd, a.file + ": not valid JSON");
        return kExitInput;
    }
    const json *list = &doc;
    if (doc.is_object() && doc.contains("records")) list = &doc["records"];
    if (!list->is_array()) {
        error(cmd, a.file + ": expected a list of records, or an object with \"records\"");
        return kExitInput;
    }
    std::vector<kiv_cert_info> records(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
        if (!record_from_json((*list)[i], &records[i], &why)) {
            error(cmd, a.file + ": record " + std::to_string(i) + ": " + why);
            return kExitInput;
        }
    }
    if (list->size() > INT32_MAX) return kExitInput;
    uint8_t *reply = nullptr;
    uint32_t len = 0;
    const uint32_t rc = pack_cert_info_to_reply(records.empty() ? nullptr : records.data(),
                                                static_cast<int32_t>(records.size()), &reply, &len);
    HeapBytes owned(reply);
    if (rc != 0) {
        error(cmd, *failure_text(rc));
        return kExitFailed;
    }
    const Bytes payload(reply, reply + len);
    if (a.hex) {
        const std::string hex = hex_bytes(payload.data(), payload.size()) + "\n";
        if (a.out.empty()) {
            Output::write(hex);
        } else if (!write_output(a.out, Bytes(hex.begin(), hex.end()), &why)) {
            error(cmd, why);
            return kExitInput;
        }
        return kExitOk;
    }
    if (a.out.empty() || a.out == "-") {
        if (isatty(STDOUT_FILENO) && a.out.empty()) {
            error(cmd, "will not write a binary payload to a terminal; give -o FILE, --hex, or a pipe");
            return kExitUsage;
        }
        Output::write(std::string(payload.begin(), payload.end()));
        return kExitOk;
    }
    if (!write_output(a.out, payload, &why)) {
        error(cmd, why);
        return kExitInput;
    }
    return kExitOk;
}

int run_paths(const Globals &g, const PathsArgs &a) {
    map_store(g);
    set_remote_cert_lookup(a.remote ? 1 : 0);
    const int32_t flag = get_remote_cert_lookup();
    const std::string persistent = get_cert_store_path_persistent();
    const std::string runtime = get_cert_store_path_runtime();
    char *copy_raw = nullptr;
    const char *returned = kiv_get_cert_store_path(&copy_raw);
    std::unique_ptr<char, FreeDeleter> copy(copy_raw);
    if (returned == nullptr) {
        error("paths", *library_code_text(CERT_ERR_NO_MEMORY));
        return kExitFailed;
    }
    const std::string here = mapped(runtime);
    if (a.json) {
        json j = {{"vdc", sysmgr_vdc_get()},
                  {"remote_cert_lookup", flag},
                  {"persistent", persistent},
                  {"runtime", runtime},
                  {"private_copy", std::string(copy.get())}};
        if (here != runtime) j["runtime_here"] = here;
        Output::json_line(j);
    } else {
        std::string out = "VDC                " + std::to_string(sysmgr_vdc_get()) + "\n" +
                          "remote lookup      " + (flag ? "on" : "off") + " (" + std::to_string(flag) + ")\n" +
                          "persistent store   " + persistent + "\n" + "runtime store      " + runtime + "\n" +
                          "private copy       " + copy.get() + "\n";
        if (here != runtime) out += "runtime store here " + here + "  (the store stand-in's mapping)\n";
        Output::write(out);
    }
    return kExitOk;
}

int run_ca_name(const Globals &g, const CaNameArgs &a) {
    const char *cmd = "ca-name";
    Records records;
    uint32_t n = 0;
    int exit = kExitOk;
    if (!decode_file(cmd, a.file, &records, &n, &exit)) return exit;
    if (a.record >= n) {
        error(cmd, a.file + " holds " + std::to_string(n) + " record" + (n == 1 ? "" : "s") + ", no record " +
                       std::to_string(a.record));
        return kExitUsage;
    }
    map_store(g);
    set_remote_cert_lookup(a.remote ? 1 : 0);
    const kiv_cert_info &record = records[a.record];
    const uint32_t positions = record.ca_count;
    uint8_t *raw = nullptr;
    uint32_t len = 0;
    const uint32_t rc = kiv_get_ca_name_from_cert_info(&record, a.index, &raw, &len);
    HeapBytes name(raw);

    // Where the lookup went: the record itself, or a file of the runtime store.
    std::string source = "the record's first_ca_name";
    std::string file;
    if (a.index >= 1 && static_cast<uint32_t>(a.index) < positions && a.index < CA_FILES_MAX) {
        const char *entry = record.ca_files[a.index];
        file = std::string(kiv_cert_store_path_runtime) + std::string(entry, strnlen(entry, sizeof record.ca_files[0]));
        source = file;
        if (mapped(file) != file) source += " (here " + mapped(file) + ")";
    }
    if (rc != 0) {
        std::string text = library_code_text(rc).value_or("result " + hex32(rc));
        if (rc == CERT_ERR_BAD_INDEX)
            text += " (record " + std::to_string(a.record) + " has " + std::to_string(positions) + " position" +
                    (positions == 1 ? "" : "s") + ")";
        else if (!file.empty())
            text += ": " + source;
        if (a.json) Output::json_line({{"result", rc}, {"error", text}});
        error(cmd, text);
        return kExitFailed;
    }
    const std::optional<std::string> text = der_name_text(name.get(), len);
    if (a.json) {
        json j = {{"record", a.record}, {"index", a.index}, {"der", hex_bytes(name.get(), len)}, {"source", source}};
        j["name"] = text ? json(*text) : json(nullptr);
        Output::json_line(j);
    } else {
        Output::write((text ? *text : std::string("(not a DER name)")) + "\n  source  " + source + "\n  DER     " +
                      std::to_string(len) + " bytes: " + hex_bytes(name.get(), len, " ") + "\n");
    }
    return kExitOk;
}

}  // namespace ostrel::tool
