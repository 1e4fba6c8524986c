/*
 * Encodes arguments for ExifTool's argument file by modelling how ExifTool reads a line and
 * keeping only an encoding that reads back unchanged. exiftool_reads_line treats a line starting
 * with "#" as a comment unless it starts with "#[CSTR]", which goes through the two passes of
 * reads_cstr_line. Every other line goes through reads_plain_line, which trims it and rewrites the
 * blanks around an option's assignment operator. encode_argument first tries the argument as its
 * own line, then its cstr_form, and refuses it when neither reads back identical.
 */
#include "exiftool/argfile.hpp"

#include "platform/text.hpp"

namespace tamrel::argfile {

namespace {

constexpr std::string_view kCstr = "#[CSTR]";

// ASCII 9 to 13 (tab, line feed, vertical tab, form feed, carriage return) plus space.
bool is_white(char c) { return (c >= '\t' && c <= '\r') || c == ' '; }

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-';
}

std::string_view without_trailing_line_ends(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

// The length of the assignment operator at `at`, or 0.
std::size_t operator_at(std::string_view text, std::size_t at) {
    for (std::string_view op : {"-=", "+=", "<=", "="}) {
        if (text.substr(at).starts_with(op)) return op.size();
    }
    return 0;
}

std::size_t skip_white(std::string_view text, std::size_t at) {
    while (at < text.size() && is_white(text[at])) ++at;
    return at;
}

// Escapes are resolved but nothing is trimmed. A "$" or "@" gains a backslash in the first pass
// and keeps it in the second, so "$x" comes out as "\$x"; that is why such an argument cannot
// round-trip in this form.
std::optional<std::string> reads_cstr_line(std::string_view line) {
    const std::string_view content = without_trailing_line_ends(line.substr(kCstr.size()));
    // First pass: `"`, `$` and `@` gain a backslash; an escaped character stays as it is; a lone
    // backslash at the end is doubled.
    std::string escaped;
    escaped.reserve(content.size() + 8);
    for (std::size_t i = 0; i < content.size(); ++i) {
        const char c = content[i];
        if (c == '\\') {
            escaped += '\\';
            if (i + 1 < content.size()) {
                escaped += content[++i];
            } else {
                escaped += '\\';
            }
        } else if (c == '"' || c == '$' || c == '@') {
            escaped += '\\';
            escaped += c;
        } else {
            escaped += c;
        }
    }
    // Second pass: C escapes; an unknown escape keeps its backslash.
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        if (c != '\\' || i + 1 == escaped.size()) {
            out += c;
            continue;
        }
        const char next = escaped[++i];
        switch (next) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default:
                out += '\\';
                out += next;
        }
    }
    return out;
}

// Only leading white space and trailing line ends are removed: "  a " gives "a ". A line that is
// empty after trimming counts as blank and yields nothing.
std::optional<std::string> reads_plain_line(std::string_view line) {
    std::size_t start = 0;
    while (start < line.size() && is_white(line[start])) ++start;
    const std::string_view text = without_trailing_line_ends(line.substr(start));
    if (text.empty()) return std::nullopt;
    if (text.front() != '-') return std::string(text);

    // The run of name characters after the leading "-": for "-Title = x", run_end is 6.
    std::size_t run_end = 1;
    while (run_end < text.size() && is_name_char(text[run_end])) ++run_end;
    if (run_end == 1) return std::string(text);

    // ExifTool drops the white space before an assignment operator and one space after it. Its
    // pattern backtracks over the name, so names of decreasing length are tried.
    for (std::size_t p = run_end; p >= 2; --p) {
        std::size_t name_end = 0;
        std::size_t op_start = 0;
        std::size_t op_length = 0;
        if (p < text.size() && text[p] == '#') {
            op_start = skip_white(text, p + 1);
            op_length = operator_at(text, op_start);
            if (op_length) name_end = p + 1;
        }
        if (!op_length) {
            op_start = skip_white(text, p);
            op_length = operator_at(text, op_start);
            if (op_length) name_end = p;
        }
        if (!op_length) continue;
        std::size_t rest = op_start + op_length;
        if (rest < text.size() && text[rest] == ' ') ++rest;
        std::string out(text.substr(0, name_end));
        out += text.substr(op_start, op_length);
        out += text.substr(rest);
        return out;
    }
    return std::string(text);
}

// Escapes only quote, backslash, line feed and carriage return; a tab or any other byte is written
// raw. For example, a"b becomes #[CSTR]a\"b.
std::string cstr_form(std::string_view argument) {
    std::string line(kCstr);
    for (char c : argument) {
        switch (c) {
            case '"': line += "\\\""; break;
            case '\\': line += "\\\\"; break;
            case '\n': line += "\\n"; break;
            case '\r': line += "\\r"; break;
            default: line += c;
        }
    }
    return line;
}

}  // namespace

// The marker test is case-sensitive, so "#[cstr]x" counts as a comment.
std::optional<std::string> exiftool_reads_line(std::string_view line) {
    if (!line.empty() && line.front() == '#') {
        if (!line.starts_with(kCstr)) return std::nullopt;
        return reads_cstr_line(line);
    }
    return reads_plain_line(line);
}

// An argument " x" reads back from a plain line as "x", so it goes out as "#[CSTR] x", which keeps
// the space. An empty argument reads as a blank line, so it becomes a bare "#[CSTR]". An argument
// like " $a" fails both forms and is refused.
Result<std::string> encode_argument(std::string_view argument) {
    if (argument.find('\0') != std::string_view::npos) {
        return fail(AppError::invalid_input("ExifTool arguments cannot contain a NUL character: " +
                                            tamrel::quoted(argument)));
    }
    // A line break cannot sit inside a plain line, and an argument starting with "#" reads as
    // nothing, which never equals the argument.
    if (argument.find_first_of("\r\n") == std::string_view::npos && exiftool_reads_line(argument) == argument) {
        return std::string(argument);
    }
    std::string line = cstr_form(argument);
    if (exiftool_reads_line(line) == argument) return line;
    return fail(AppError::invalid_input("ExifTool's argument file cannot carry " + tamrel::quoted(argument) +
                                        ": it needs the #[CSTR] form, which cannot hold \"$\" or \"@\""));
}

}  // namespace tamrel::argfile
