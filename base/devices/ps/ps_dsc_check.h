// A structure checker for the PostScript writer's files, for tests: the
// Document Structuring Conventions as this writer uses them, read without
// running the PostScript.
//
// It checks the header comments and their order, the prolog brackets, one
// section per page with its setup and trailer and its ordinal, the trailer
// with %%Pages (and the bounding box when the header put it there), %%EOF
// (PostScript) or its absence (EPS), lines of at most 255 bytes, 7-bit
// text outside %%BeginData sections, and per page: one save / restore of
// the page, gsave (q) and grestore (Q) balanced where a lone "Q" is always
// the first half of "Q q" (a clip replaced at the page's level).
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::testing {

struct psdsc_report {
    std::vector<std::string> problems;   // empty: the file passes
    bool eps = false;
    int pages = 0;                       // %%Page sections
    long trailer_pages = -1;             // the %%Pages: value of the trailer
    bool bbox_at_end = false;            // the header said (atend)
    bool has_eof = false;
    std::vector<long> ordinals;          // of the %%Page lines
    std::string bbox_line;               // the %%BoundingBox: line that holds numbers
    std::vector<std::string> page_bodies;   // content between %%EndPageSetup and %%PageTrailer
};

namespace psdsc_detail {

inline bool starts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Lines of the file; %%BeginData: n sections are kept as one entry each
// (the comment line, the data and the %%EndData line).
struct psdsc_line {
    std::string text;
    bool data = false;   // a %%BeginData section
};

inline std::vector<psdsc_line> split(const std::string& file, std::vector<std::string>& problems) {
    std::vector<psdsc_line> lines;
    std::size_t pos = 0;
    while (pos < file.size()) {
        std::size_t nl = file.find('\n', pos);
        if (nl == std::string::npos) {
            problems.push_back("the file does not end with a newline");
            nl = file.size();
        }
        std::string line = file.substr(pos, nl - pos);
        pos = nl + 1;
        if (starts(line, "%%BeginData: ")) {
            const long n = std::strtol(line.c_str() + 13, nullptr, 10);
            if (n < 0 || pos + static_cast<std::size_t>(n) > file.size()) {
                problems.push_back("a %%BeginData count beyond the end of the file");
                return lines;
            }
            const std::size_t end = pos + static_cast<std::size_t>(n);
            // The data are followed by a newline and %%EndData.
            if (file.compare(end, 10, "\n%%EndData") != 0) {
                problems.push_back("%%BeginData: " + std::to_string(n) + " not followed by %%EndData");
                return lines;
            }
            lines.push_back({line + "\n" + file.substr(pos, n) + "\n%%EndData", true});
            pos = end + 10;
            // The rest of the %%EndData line.
            nl = file.find('\n', pos);
            if (nl == std::string::npos) nl = file.size();
            if (nl > pos) lines.push_back({file.substr(pos, nl - pos), false});
            pos = nl + 1;
            continue;
        }
        lines.push_back({line, false});
    }
    return lines;
}

// Lines of image data in the page content (ASCII85 or hexadecimal): no
// blank, long, or the ASCII85 end.
inline bool is_data_line(const std::string& line) {
    if (line.find(' ') != std::string::npos) return false;
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "~>") == 0) return true;
    return line.size() >= 40;
}

}  // namespace psdsc_detail

inline psdsc_report psdsc_check(const std::string& file) {
    using namespace psdsc_detail;
    psdsc_report r;
    auto bad = [&](const std::string& what) { r.problems.push_back(what); };
    const std::vector<psdsc_line> lines = split(file, r.problems);
    for (const psdsc_line& l : lines) {
        if (l.data) continue;
        if (l.text.size() > 255) bad("a line longer than 255 bytes: " + l.text.substr(0, 40));
        for (unsigned char c : l.text) {
            if (c >= 128 || (c < 32 && c != '\t' && c != '\r')) {
                bad("a byte outside 7-bit text: " + std::to_string(c));
                break;
            }
        }
    }
    if (lines.empty()) {
        bad("empty file");
        return r;
    }
    // ---- The header.
    std::size_t i = 0;
    const std::string& first = lines[0].text;
    if (first == "%!PS-Adobe-3.0 EPSF-3.0") {
        r.eps = true;
    } else if (first != "%!PS-Adobe-3.0") {
        bad("first line is not a PostScript header: " + first);
    }
    // Header comments in this order; optional ones may be absent.
    const std::vector<std::string> order = {"%%Pages:",        "%%BoundingBox:",
                                            "%%HiResBoundingBox:", "%%Creator:",
                                            "%%CreationDate:", "%%DocumentData:",
                                            "%%LanguageLevel:", "%%Extensions:",
                                            "%%EndComments"};
    std::size_t next = 0;
    bool header_pages = false, bbox_seen = false;
    for (i = 1; i < lines.size(); ++i) {
        const std::string& t = lines[i].text;
        if (!starts(t, "%")) {
            bad("a header line that is not a comment: " + t);
            break;
        }
        if (t.find_first_not_of('.', 1) == std::string::npos) continue;   // placeholder
        std::size_t k = next;
        while (k < order.size() && !starts(t, order[k].c_str())) ++k;
        if (k == order.size()) {
            bad("header comment out of order or unknown: " + t);
            continue;
        }
        next = k + 1;
        if (k == 0) {
            header_pages = true;
            if (t != "%%Pages: (atend)") bad("header %%Pages is not (atend): " + t);
        }
        if (k == 1) {
            bbox_seen = true;
            r.bbox_at_end = t == "%%BoundingBox: (atend)";
            if (!r.bbox_at_end) r.bbox_line = t;
        }
        if (k == order.size() - 1) break;
    }
    // A patched placeholder ends with a "%" comment line.
    if (!bbox_seen) {
        for (const psdsc_line& l : lines) {
            if (starts(l.text, "%%BoundingBox: ")) {
                r.bbox_line = l.text;
                break;
            }
        }
    }
    if (i >= lines.size()) {
        bad("no %%EndComments");
        return r;
    }
    if (r.eps == header_pages) bad(r.eps ? "EPS header with %%Pages" : "no %%Pages: (atend) in the header");
    // ---- The prolog.
    ++i;
    if (i >= lines.size() || lines[i].text != "%%BeginProlog") {
        bad("%%BeginProlog does not follow %%EndComments");
        return r;
    }
    bool resource = false;
    for (++i; i < lines.size() && lines[i].text != "%%EndProlog"; ++i) {
        if (starts(lines[i].text, "%%BeginResource: procset ")) resource = true;
        if (starts(lines[i].text, "%%Page")) bad("a page inside the prolog");
    }
    if (i >= lines.size()) {
        bad("no %%EndProlog");
        return r;
    }
    if (!resource) bad("no procset resource in the prolog");
    // ---- Pages.
    for (++i; i < lines.size() && starts(lines[i].text, "%%Page: "); ++i) {
        ++r.pages;
        std::istringstream in(lines[i].text.substr(8));
        long label = 0, ord = 0;
        in >> label >> ord;
        r.ordinals.push_back(ord);
        if (++i >= lines.size() || (!r.eps && !starts(lines[i].text, "%%PageBoundingBox: "))) {
            if (!r.eps) bad("no %%PageBoundingBox after %%Page");
        } else if (!r.eps) {
            ++i;
        }
        if (r.eps && i < lines.size() && starts(lines[i].text, "%%PageBoundingBox")) bad("EPS page with %%PageBoundingBox");
        if (i >= lines.size() || lines[i].text != "%%BeginPageSetup") {
            bad("no %%BeginPageSetup on page " + std::to_string(r.pages));
            return r;
        }
        int saves = 0;
        for (++i; i < lines.size() && lines[i].text != "%%EndPageSetup"; ++i) {
            if (lines[i].text.find("setpagesize") != std::string::npos && r.eps) bad("EPS page sets its size");
            if (lines[i].text.find("/pagesave save store") != std::string::npos) ++saves;
        }
        if (i >= lines.size()) {
            bad("no %%EndPageSetup");
            return r;
        }
        if (saves != 1) bad("the page setup does not save the page once");
        ++i;
        if (i >= lines.size() || lines[i].text != "gsave mark") bad("no gsave mark at the page start");
        // The content up to the page trailer.
        std::string body;
        int depth = 0;
        bool pending_q = false;   // a lone Q waits for its q
        for (++i; i < lines.size() && lines[i].text != "%%PageTrailer"; ++i) {
            const psdsc_line& l = lines[i];
            body += l.text;
            body += '\n';
            if (l.data || is_data_line(l.text)) continue;
            if (starts(l.text, "cleartomark end end pagesave restore")) {
                if (pending_q) bad("a Q without its q before the page end");
                if (depth != 0) bad("q / Q unbalanced on page " + std::to_string(r.pages));
                continue;
            }
            // PostScript's delimiters end tokens too ("q[1 0 0 1 0 0]concat").
            std::string spaced = l.text;
            for (char& c : spaced) {
                if (c == '[' || c == ']' || c == '{' || c == '}' || c == '(' || c == ')' ||
                    c == '<' || c == '>' || c == '/')
                    c = ' ';
            }
            std::istringstream toks(spaced);
            std::string tok;
            while (toks >> tok) {
                if (pending_q) {
                    if (tok != "q") bad("a Q at the page's level not followed by q");
                    pending_q = false;
                    continue;
                }
                if (tok == "save" || tok == "restore") bad("save or restore inside a page");
                if (tok == "q") ++depth;
                if (tok == "Q") {
                    if (depth == 0) {
                        pending_q = true;
                    } else {
                        --depth;
                    }
                }
            }
        }
        if (i >= lines.size()) {
            bad("no %%PageTrailer on page " + std::to_string(r.pages));
            return r;
        }
        if (body.find("cleartomark end end pagesave restore\n") == std::string::npos)
            bad("the page does not restore its save");
        r.page_bodies.push_back(body);
    }
    // ---- The trailer.
    if (i >= lines.size() || lines[i].text != "%%Trailer") {
        bad("no %%Trailer after the pages" + (i < lines.size() ? ": " + lines[i].text : std::string()));
        return r;
    }
    bool trailer_bbox = false;
    for (++i; i < lines.size(); ++i) {
        const std::string& t = lines[i].text;
        if (starts(t, "%%Pages: ")) r.trailer_pages = std::strtol(t.c_str() + 9, nullptr, 10);
        else if (starts(t, "%%BoundingBox: ")) {
            trailer_bbox = true;
            r.bbox_line = t;
        } else if (t == "%%EOF") {
            r.has_eof = true;
            if (i + 1 != lines.size()) bad("lines after %%EOF");
        } else if (!starts(t, "%%HiResBoundingBox: ")) {
            bad("unexpected trailer line: " + t);
        }
    }
    if (r.trailer_pages != r.pages)
        bad("%%Pages says " + std::to_string(r.trailer_pages) + " for " + std::to_string(r.pages) + " pages");
    if (r.bbox_at_end && r.pages > 0 && !trailer_bbox) bad("the bounding box promised at the end is missing");
    if (r.eps == r.has_eof) bad(r.eps ? "EPS file with %%EOF" : "no %%EOF");
    return r;
}

}  // namespace corvane::testing
