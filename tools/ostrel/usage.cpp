// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "usage.h"

#include <string_view>
#include <utility>

namespace ostrel::tool {

namespace {

// The first word that the parser left over, or "".
std::string left_over(const CLI::App &app) {
    const std::vector<std::string> words = app.remaining();
    return words.empty() ? "" : words.front();
}

// "Could not convert: --count = -1" in words that say what the value must be.
std::string conversion_text(const CLI::App &sub, const CLI::ConversionError &err) {
    const std::string_view what = err.what(), lead = "Could not convert: ";
    const size_t eq = what.find(" = ");
    if (what.substr(0, lead.size()) != lead || eq == std::string_view::npos) return std::string(what);
    const std::string name(what.substr(lead.size(), eq - lead.size()));
    const std::string value(what.substr(eq + 3));
    std::string wanted = "a valid value";
    try {
        const std::string type = sub.get_option(name)->get_type_name();
        if (type == "UINT") wanted = "a whole number from 0 to 4294967295";
        if (type == "INT") wanted = "a whole number";
    } catch (const CLI::OptionNotFound &) {
        // a positional: its name is not an option's
    }
    return name + ": \"" + value + "\" is not " + wanted;
}

// The parser's own words for a refused value or count, in the tool's:
// "--store: Directory does not exist: D" is "--store: no such directory: D",
// "--remote: At least 2 required but received 1" is "--remote: takes 2
// values, not 1".
std::string in_plain_words(std::string text) {
    static const std::pair<std::string_view, std::string_view> kPhrases[] = {
        {"Directory does not exist: ", "no such directory: "},
        {"Directory is actually a file: ", "not a directory: "},
        {"File does not exist: ", "no such file: "},
        {"File is actually a directory: ", "a directory, not a file: "},
        {"Path does not exist: ", "no such file or directory: "},
    };
    for (const auto &[from, to] : kPhrases) {
        const size_t at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    const std::string_view lead = ": At least ", middle = " required but received ";
    const size_t at = text.find(lead), mid = text.find(middle);
    if (at != std::string::npos && mid != std::string::npos && mid > at) {
        const std::string wanted = text.substr(at + lead.size(), mid - at - lead.size());
        const std::string got = text.substr(mid + middle.size());
        text = text.substr(0, at) + ": takes " + wanted + (wanted == "1" ? " value" : " values") + ", not " + got;
    }
    return text;
}

// What went wrong within subcommand |sub|, or with an option of |owner|.
std::string problem_of(const CLI::App &app, const CLI::App &owner, const CLI::ParseError &err) {
    if (dynamic_cast<const CLI::ExtrasError *>(&err) != nullptr) {
        const std::string word = left_over(app);
        return word.rfind('-', 0) == 0 ? "unknown option " + word : "unexpected argument \"" + word + "\"";
    }
    if (const auto *conversion = dynamic_cast<const CLI::ConversionError *>(&err))
        return conversion_text(owner, *conversion);
    return in_plain_words(err.what());
}

// The option that |err| is about: "--store" of "--store: ..." and of
// "Could not convert: --store = ...", else "".
std::string option_of(const CLI::ParseError &err) {
    std::string_view what = err.what();
    const std::string_view conversion = "Could not convert: ";
    if (what.substr(0, conversion.size()) == conversion) {
        what.remove_prefix(conversion.size());
        const size_t eq = what.find(" = ");
        return eq == std::string_view::npos ? "" : std::string(what.substr(0, eq));
    }
    const size_t colon = what.find(':');
    return what.rfind("-", 0) == 0 && colon != std::string_view::npos ? std::string(what.substr(0, colon)) : "";
}

// True when |err| is about an option of |app| itself (--store, --vdc), not
// of a subcommand, wherever on the line it stood.
bool about_global_option(const CLI::App &app, const CLI::ParseError &err) {
    const std::string name = option_of(err);
    return !name.empty() && app.get_option_no_throw(name) != nullptr;
}

}  // namespace

std::string subcommand_list(const CLI::App &app) {
    std::string list;
    for (const CLI::App *sub : app.get_subcommands({})) list += (list.empty() ? "" : ", ") + sub->get_name();
    return list;
}

Failure usage_failure(const CLI::App &app, const CLI::ParseError &err, std::string *command) {
    const std::vector<CLI::App *> parsed = app.get_subcommands();
    if (!parsed.empty() && !about_global_option(app, err)) {
        const CLI::App &sub = *parsed.front();
        *command = sub.get_name();
        return plain_failure(kExitUsage,
                             problem_of(app, sub, err) + " (see ostrel " + sub.get_name() + " --help)");
    }
    command->clear();
    const std::string word = left_over(app);
    const bool no_subcommand = dynamic_cast<const CLI::RequiredError *>(&err) != nullptr;
    if ((word.empty() && !no_subcommand) || about_global_option(app, err))
        return plain_failure(kExitUsage, problem_of(app, app, err) + " (see ostrel --help)");
    std::string problem = "a subcommand is required";
    if (!word.empty())
        problem = word.rfind('-', 0) == 0 ? "unknown option " + word : "unknown subcommand \"" + word + "\"";
    return plain_failure(kExitUsage, problem + "; the subcommands are " + subcommand_list(app) +
                                         " (see ostrel --help, or ostrel help SUBCOMMAND)");
}

bool quiet_in(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "-q" || std::string_view(argv[i]) == "--quiet") return true;
    return false;
}

JsonStyle json_style_in(int argc, char **argv) {
    JsonStyle style = JsonStyle::off;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word.rfind("--json", 0) == 0) style = word == "--json=short" ? JsonStyle::compact : JsonStyle::pretty;
    }
    return style;
}

}  // namespace ostrel::tool
