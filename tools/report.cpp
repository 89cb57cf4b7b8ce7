/*
 * Builds an HTML report over a folder of keypoint results. read_results gathers one record per
 * volume from an optional volume list, failed.txt and the .key files. Records are keyed by volume
 * name, so lines about the same volume merge, and the std::map returns them in name order.
 * flag_outliers then fills each record's flag and returns the median that write_report prints.
 * write_report builds the page in a string buffer that put flushes after each row and section,
 * drawing each volume's pictures and embedding them as base64 PNG data URLs.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <sstream>

#include "quorvex/errors.h"
#include "quorvex/load.h"

namespace quorvex {

namespace {

namespace fs = std::filesystem;

// Histogram bins per octave of scale.
constexpr int BINS_PER_OCTAVE = 4;
// Caps the octave index in keypoint_octave and the histogram bin index (the last bin is 62 * 4 =
// 248), so an enormous or infinite scale neither loops forever nor grows a vector without bound.
constexpr int OCTAVE_LIMIT = 62;

// The same word serves as the row's CSS class, the status cell and the flag of a volume that is
// not ok; the empty return after the switch is reached only by a value outside the four
// enumerators.
const char* status_word(VolumeStatus status)
{
    switch (status) {
    case VolumeStatus::ok: return "ok";
    case VolumeStatus::failed: return "failed";
    case VolumeStatus::unreadable: return "unreadable";
    case VolumeStatus::missing: return "missing";
    }
    return "";
}

// Escapes the five characters that can end HTML text or a quoted attribute, so titles, names,
// paths and messages appear as written.
std::string escape_html(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c; break;
        }
    }
    return out;
}

// Standard base64 with '=' padding, used for the PNG data URLs. Each full group of three bytes
// becomes four six-bit digits. A tail of one byte gives two digits and "==", and a tail of two
// bytes gives three digits and "=". Example: "Ma" gives n = 0x4D6100, digits 19, 22 and 4, and so
// "TWE=".
std::string base64(const std::string& bytes)
{
    static constexpr char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for every started group of three bytes, so the string never reallocates.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each byte goes through unsigned char first, so bytes 0x80..0xFF do not sign-extend into
        // the high bits of n.
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16 |
                                                  static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                                  static_cast<unsigned char>(bytes[i + 2]));
        out += DIGITS[n >> 18];
        out += DIGITS[(n >> 12) & 63];
        out += DIGITS[(n >> 6) & 63];
        out += DIGITS[n & 63];
    }
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (two) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += DIGITS[n >> 18];
        out += DIGITS[(n >> 12) & 63];
        out += two ? DIGITS[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Lines of a text file without their line ends; a final line without one
// counts, a trailing carriage return is dropped.
bool read_lines(const fs::path& path, std::vector<std::string>& lines)
{
    // Appends to `lines` without clearing it. Returns false when the file cannot be opened.
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    // The getline that hits end of file sets eofbit and failbit, which is normal; only badbit
    // marks a read error.
    return !in.bad();
}

// Without a message in failed.txt: the run's last "Error..." line, if the
// working folder of the scripts holds its console output.
std::string console_error(const fs::path& results, const std::string& name)
{
    // A missing or unreadable console.txt yields "", and read_results then puts its own
    // placeholder message in its place.
    std::vector<std::string> lines;
    if (!read_lines(results / "work" / name / "console.txt", lines)) return "";
    std::string found;
    for (const std::string& line : lines) {
        // Progress dots run on without line breaks, so the error may follow them.
        const std::size_t at = line.find("Error");
        if (at != std::string::npos) found = line.substr(at);
    }
    return found;
}

// operator[] creates a default record the first time a name is seen; setting name each time keeps
// it filled in for records created here.
ReportVolume& record_of(std::map<std::string, ReportVolume>& volumes, const std::string& name)
{
    ReportVolume& v = volumes[name];
    v.name = name;
    return v;
}

// %g keeps six significant digits: 1234.5 prints as "1234.5", while 1234567 prints as
// "1.23457e+06".
std::string format_number(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Always empties the buffer, even after a short write. A failure only clears `ok`, which the
// picture loop in write_report checks to stop early and which becomes the return value.
void put(std::string& page, std::FILE* file, bool& ok)
{
    if (!page.empty() && std::fwrite(page.data(), 1, page.size(), file) != page.size()) ok = false;
    page.clear();
}

// Every picture starts hidden (.frames img); the nth-of-type rules that write_report adds show the
// one whose radio button is checked. content-visibility lets the browser skip laying out sections
// that are off screen.
constexpr const char* STYLE = R"(body{font:14px/1.4 "DejaVu Sans",sans-serif;margin:1em 2em;color:#111;background:#fff}
h1{font-size:1.4em}h2{font-size:1.2em;margin-top:1.5em}
table{border-collapse:collapse}th,td{border:1px solid #bbb;padding:2px 6px;text-align:right}
th{background:#eee;position:sticky;top:0;text-align:center;white-space:nowrap}td.name,td.status,td.flag,td.message{text-align:left}
th button{font:inherit;border:0;background:none;padding:0;cursor:pointer;text-decoration:underline dotted}
tr.flagged td{background:#fde8e8}tr.flagged td.flag{font-weight:bold;color:#a00}
.volume{content-visibility:auto;contain-intrinsic-size:auto 300px;border-top:1px solid #ccc;padding:.3em 0}
.volume h3{font-size:1em;margin:.3em 0}.volume .flag{color:#a00;font-weight:bold}
.slices input{margin:0 .1em 0 .6em}.frames{margin-top:.3em}.frames img{display:none;background:#000}
.missing{color:#666;font-style:italic}#no-script{background:#fff3c4;padding:2px 6px;display:inline-block}
)";

// Clicking a column heading sorts the table by it, numbers as numbers; the
// table is complete and in name order without it.
constexpr const char* SORT_SCRIPT = R"(<script>
(function(){var t=document.getElementById("volumes");if(!t)return;var b=t.tBodies[0];
Array.prototype.forEach.call(t.tHead.rows[0].cells,function(th,i){var k=document.createElement("button");
k.type="button";k.textContent=th.textContent;th.textContent="";th.appendChild(k);var up=true;
k.addEventListener("click",function(){var rows=Array.prototype.slice.call(b.rows);
rows.sort(function(p,q){var x=p.cells[i].getAttribute("data-sort"),y=q.cells[i].getAttribute("data-sort");
var r=(x!==null&&y!==null)?(parseFloat(x)-parseFloat(y)):p.cells[i].textContent.localeCompare(q.cells[i].textContent);
return up?r:-r;});up=!up;rows.forEach(function(r){b.appendChild(r);});
Array.prototype.forEach.call(t.tHead.rows[0].cells,function(c){c.removeAttribute("aria-sort");});
th.setAttribute("aria-sort",up?"descending":"ascending");});});})();
</script>
)";

// The histogram of keypoint scales over the data set: BINS_PER_OCTAVE bins
// per octave of scale from OCTAVE_SCALE_BASE up, a tick at each octave's
// lower bound.
std::string scale_histogram(const std::vector<ReportVolume>& volumes)
{
    // A keypoint falls in bin floor(4 * log2(scale / OCTAVE_SCALE_BASE)). Scales below the base
    // are raised to it and land in bin 0. Example: a scale of 1.5 times the base gives position
    // 2.34, so bin 2; four times the base gives bin 8, the first bin of octave 2.
    std::vector<std::int64_t> bins;
    std::int64_t total = 0;
    for (const ReportVolume& v : volumes)
        for (const Keypoint& k : v.keypoints) {
            const double position = std::log2(std::max(static_cast<double>(k.scale), OCTAVE_SCALE_BASE) /
                                               OCTAVE_SCALE_BASE) * BINS_PER_OCTAVE;
            const auto bin = static_cast<std::size_t>(
                std::clamp(std::floor(position), 0.0, double{OCTAVE_LIMIT * BINS_PER_OCTAVE}));
            // The vector grows only as far as the highest bin that is used.
            if (bin >= bins.size()) bins.resize(bin + 1, 0);
            ++bins[bin];
            ++total;
        }
    std::ostringstream svg;
    // With no keypoints at all, a paragraph replaces the SVG.
    if (total == 0) {
        svg << "<p class=\"missing\">No keypoints.</p>\n";
        return svg.str();
    }
    // Whole octaves, and at least four of them, so that one page looks like the next.
    while (bins.size() % BINS_PER_OCTAVE != 0 || bins.size() < 4 * BINS_PER_OCTAVE) bins.push_back(0);
    // The highest count is at least 1 because total > 0, so the bar-height division below never
    // divides by zero.
    const std::int64_t highest = *std::max_element(bins.begin(), bins.end());
    constexpr int LEFT = 60, BOTTOM = 40, TOP = 10, PLOT_H = 160, BAR_W = 18;
    // The plot widens by 18 px per bin but is never narrower than 520 px. The minimum of 16 bins
    // needs 60 + 288 + 20 = 368 px, so it gets 520.
    const int width = std::max(LEFT + static_cast<int>(bins.size()) * BAR_W + 20, 520);
    const int height = TOP + PLOT_H + BOTTOM;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"scales\" width=\"" << width << "\" height=\"" << height
        << "\" role=\"img\" aria-label=\"Histogram of keypoint scales\" font-family=\"DejaVu Sans,sans-serif\" "
           "font-size=\"11\">\n";
    svg << "<line x1=\"" << LEFT << "\" y1=\"" << TOP + PLOT_H << "\" x2=\"" << width - 10 << "\" y2=\""
        << TOP + PLOT_H << "\" stroke=\"#333\"/>\n";
    svg << "<text x=\"" << LEFT - 6 << "\" y=\"" << TOP + 10 << "\" text-anchor=\"end\">" << highest << "</text>\n";
    svg << "<text x=\"" << LEFT - 6 << "\" y=\"" << TOP + PLOT_H << "\" text-anchor=\"end\">0</text>\n";
    for (std::size_t i = 0; i < bins.size(); ++i) {
        // Heights scale so that the fullest bin fills all 160 px; a bin with half that count is 80
        // px tall.
        const double h = static_cast<double>(bins[i]) * PLOT_H / static_cast<double>(highest);
        // The bin's edges in scale units for its tooltip: bin i runs from base * 2^(i/4) to base *
        // 2^((i+1)/4).
        const double low = OCTAVE_SCALE_BASE * std::exp2(static_cast<double>(i) / BINS_PER_OCTAVE);
        const double high = OCTAVE_SCALE_BASE * std::exp2(static_cast<double>(i + 1) / BINS_PER_OCTAVE);
        const int x = LEFT + static_cast<int>(i) * BAR_W;
        char bar[256];
        std::snprintf(bar, sizeof bar,
                      "<rect x=\"%d\" y=\"%.1f\" width=\"%d\" height=\"%.1f\" fill=\"#4a78b5\"><title>scale %.2f"
                      "..%.2f: %lld</title></rect>\n",
                      x + 1, TOP + PLOT_H - h, BAR_W - 2, h, low, high, static_cast<long long>(bins[i]));
        svg << bar;
        // Every fourth bar starts an octave and gets a tick labelled with its lower bound.
        if (i % BINS_PER_OCTAVE == 0) {
            char tick[256];
            std::snprintf(tick, sizeof tick,
                          "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#333\"/><text x=\"%d\" y=\"%d\" "
                          "text-anchor=\"middle\">%.1f</text>\n",
                          x, TOP + PLOT_H, x, TOP + PLOT_H + 5, x, TOP + PLOT_H + 17, low);
            svg << tick;
        }
    }
    svg << "<text x=\"" << LEFT << "\" y=\"" << height - 6 << "\">keypoint scale (voxels), " << BINS_PER_OCTAVE
        << " bins per octave; ticks where octaves begin</text>\n</svg>\n";
    return svg.str();
}

}  // namespace

// Octave o holds the scales in (2^o * B, 2^(o+1) * B], with B = OCTAVE_SCALE_BASE, matching the
// rule text on the page. Scales at or below 2B, including those below B, are octave 0, and the
// result never exceeds OCTAVE_LIMIT. Example: for scale 5B, upper rises from 2B to 4B to 8B, so
// the octave is 2.
int keypoint_octave(double scale)
{
    int octave = 0;
    double upper = 2.0 * OCTAVE_SCALE_BASE;
    while (octave < OCTAVE_LIMIT && scale > upper) {
        ++octave;
        upper *= 2.0;
    }
    return octave;
}

// Drops the directory, then a trailing ".gz" when something precedes it, then everything from the
// last dot. Example: "/data/sub-01_T1w.nii.gz" becomes "sub-01_T1w.nii" and then "sub-01_T1w".
std::string volume_name(const std::string& path)
{
    std::string name = fs::path(path).filename().string();
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) name.resize(name.size() - 3);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    return name;
}

// Reads its sources in a fixed order: volume list, failed.txt, then key files, each able to
// override the one before. Throws LoadError when the folder is not a folder, a list cannot be
// read, or the keypoint folder cannot be listed.
std::vector<ReportVolume> read_results(const std::string& results_dir, const ResultsLayout& layout)
{
    const fs::path results(results_dir);
    std::error_code error;
    if (!fs::is_directory(results, error)) throw LoadError(results_dir, "not a folder");
    std::map<std::string, ReportVolume> volumes;

    // An explicit list in the layout wins. Otherwise volumes.txt is used if it is a regular file.
    // Otherwise volumes come only from failed.txt and the key files, and those have no volume path
    // unless failed.txt gives one.
    std::string list = layout.volume_list;
    if (list.empty() && fs::is_regular_file(results / "volumes.txt", error)) list = (results / "volumes.txt").string();
    if (!list.empty()) {
        std::vector<std::string> lines;
        if (!read_lines(list, lines)) throw LoadError(list, "cannot read the volume list");
        // Blank lines are skipped. Two paths with the same volume name share one record, and the
        // later path wins.
        for (const std::string& line : lines)
            if (!line.empty()) record_of(volumes, volume_name(line)).volume_path = line;
    }

    std::vector<std::string> failures;
    if (fs::exists(results / "failed.txt", error) && !read_lines(results / "failed.txt", failures))
        throw LoadError((results / "failed.txt").string(), "cannot read the failure list");
    // Each line holds a path, optionally followed by a tab and a message. Without a tab, the
    // message comes from the run's console output.
    for (const std::string& line : failures) {
        if (line.empty()) continue;
        const std::size_t tab = line.find('\t');
        const std::string path = line.substr(0, tab);
        ReportVolume& v = record_of(volumes, volume_name(path));
        // A path from the volume list is kept in preference to the one in failed.txt.
        if (v.volume_path.empty()) v.volume_path = path;
        v.status = VolumeStatus::failed;
        v.message = tab == std::string::npos ? console_error(results, v.name) : line.substr(tab + 1);
        if (v.message.empty()) v.message = "failed (no message recorded)";
    }

    // Key files are read from a "keys" subfolder when one exists, otherwise from the results
    // folder itself.
    const fs::path keys = fs::is_directory(results / "keys", error) ? results / "keys" : results;
    fs::directory_iterator entries(keys, error);
    if (error) throw LoadError(keys.string(), "cannot list the keypoint files");
    for (const fs::directory_entry& entry : entries) {
        if (entry.path().extension() != ".key" || !entry.is_regular_file(error)) continue;
        // The record name is the file name less ".key", so "sub-01_T1w.key" joins the volume whose
        // volume_name is "sub-01_T1w".
        ReportVolume& v = record_of(volumes, entry.path().stem().string());
        v.keypoint_path = entry.path().string();
        // Cleared first so that an unreadable file leaves no keypoints or octave counts. A
        // readable file sets status ok and clears the message, even for a volume listed in
        // failed.txt.
        v.keypoints.clear();
        v.per_octave.clear();
        try {
            v.keypoints = read_keypoint_file(v.keypoint_path);
            v.status = VolumeStatus::ok;
            v.message.clear();
        } catch (const LoadError& e) {
            v.status = VolumeStatus::unreadable;
            v.message = "bad keypoint file: " + e.reason();
        }
        // Octave counts come only from keypoints that were read.
        for (const Keypoint& k : v.keypoints) {
            const auto octave = static_cast<std::size_t>(keypoint_octave(static_cast<double>(k.scale)));
            if (octave >= v.per_octave.size()) v.per_octave.resize(octave + 1, 0);
            ++v.per_octave[octave];
        }
    }

    std::vector<ReportVolume> sorted;
    sorted.reserve(volumes.size());
    // The map iterates in name order (byte order of the strings), so the returned vector is sorted
    // by name.
    for (auto& [name, v] : volumes) sorted.push_back(std::move(v));
    return sorted;
}

// The median covers only ok volumes, including those with zero keypoints; for an even count it is
// the mean of the two middle values. Example: counts 10, 20, 30 and 40 give median 25, so a volume
// is flagged below 12.5 or above 50. Reasons are tried in order and the first that applies is the
// flag; unflagged volumes get an empty flag.
double flag_outliers(std::vector<ReportVolume>& volumes)
{
    std::vector<double> counts;
    for (const ReportVolume& v : volumes)
        if (v.status == VolumeStatus::ok) counts.push_back(static_cast<double>(v.keypoints.size()));
    double median = 0.0;
    if (!counts.empty()) {
        std::sort(counts.begin(), counts.end());
        const std::size_t n = counts.size();
        median = n % 2 == 1 ? counts[n / 2] : (counts[n / 2 - 1] + counts[n / 2]) / 2.0;
    }
    for (ReportVolume& v : volumes) {
        const double count = static_cast<double>(v.keypoints.size());
        v.flag.clear();
        if (v.status != VolumeStatus::ok)
            v.flag = status_word(v.status);
        else if (v.keypoints.empty())
            v.flag = "no keypoints";
        else if (count < median / 2.0)
            v.flag = "few: under half the median";
        else if (count > 2.0 * median)
            v.flag = "many: over twice the median";
    }
    return median;
}

// Returns 1 when every write succeeded, else 0. progress, if given, is called after each volume's
// section with the number done and the total.
int write_report(std::FILE* file, const std::vector<ReportVolume>& volumes, double median,
                 const ReportOptions& options, void (*progress)(std::size_t done, std::size_t all))
{
    bool ok = true;
    std::string page;
    // octaves starts at 1, so the table always has at least an "Octave 0" column.
    std::size_t octaves = 1, flagged = 0, failed = 0;
    std::int64_t keypoints = 0;
    for (const ReportVolume& v : volumes) {
        octaves = std::max(octaves, v.per_octave.size());
        flagged += v.flag.empty() ? 0u : 1u;
        failed += v.status == VolumeStatus::ok ? 0u : 1u;
        keypoints += static_cast<std::int64_t>(v.keypoints.size());
    }
    // Clamped to 0..9. The CSS loop below emits one rule per slice, and 0 draws no pictures.
    const int slices = std::clamp(options.slices, 0, 9);
    const std::string title = escape_html(options.title);

    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
            "</title>\n<style>\n";
    page += STYLE;
    // Radio button k of a volume shows its picture k: the slice control
    // works without JavaScript.
    for (int k = 1; k <= slices; ++k)
        page += ".slices input:nth-of-type(" + std::to_string(k) + "):checked~.frames img:nth-of-type(" +
                std::to_string(k) + "){display:block}\n";
    page += "</style>\n</head>\n<body>\n<h1>" + title + "</h1>\n";
    page += "<p id=\"summary\">" + std::to_string(volumes.size()) + " volumes, " + std::to_string(failed) +
            " without keypoint file, " + std::to_string(keypoints) + " keypoints; median " + format_number(median) +
            " keypoints per volume. <strong>" + std::to_string(flagged) + " flagged.</strong></p>\n";
    page += "<p id=\"rule\">A volume is flagged when its run failed (listed in failed.txt), its keypoint file "
            "cannot be read or is missing, it has no keypoints, or its keypoint count is below half or above "
            "twice the median of the volumes with a keypoint file (median " +
            format_number(median) + ": flagged below " + format_number(median / 2.0) + " or above " +
            format_number(2.0 * median) +
            "). Keypoints per octave follow from each keypoint's scale: octave o holds the scales in "
            "(2<sup>o</sup>&#183;3.616, 2<sup>o+1</sup>&#183;3.616].</p>\n";

    page += "<h2>Volumes</h2>\n<noscript><p id=\"no-script\">Without JavaScript the table stays in name order; "
            "with it, a click on a column heading sorts by that column.</p></noscript>\n<table id=\"volumes\">\n<thead><tr><th>#</th><th>Volume</th><th>Status</th>"
            "<th>Keypoints</th>";
    for (std::size_t o = 0; o < octaves; ++o) page += "<th>Octave " + std::to_string(o) + "</th>";
    page += "<th>Flag</th><th>Message</th></tr></thead>\n<tbody>\n";
    // Row ids v1, v2, ... link to the matching picture sections. data-sort attributes make the
    // sort script compare those cells as numbers.
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const ReportVolume& v = volumes[i];
        const std::string id = "v" + std::to_string(i + 1);
        page += std::string("<tr id=\"row-") + id + "\" class=\"" + status_word(v.status) +
                (v.flag.empty() ? "" : " flagged") + "\"><td data-sort=\"" + std::to_string(i + 1) + "\">" +
                std::to_string(i + 1) + "</td><td class=\"name\"><a href=\"#" + id + "\">" + escape_html(v.name) +
                "</a></td><td class=\"status\">" + status_word(v.status) + "</td>";
        if (v.status == VolumeStatus::ok) {
            page += "<td class=\"count\" data-sort=\"" + std::to_string(v.keypoints.size()) + "\">" +
                    std::to_string(v.keypoints.size()) + "</td>";
            for (std::size_t o = 0; o < octaves; ++o) {
                const std::int64_t n = o < v.per_octave.size() ? v.per_octave[o] : 0;
                page += "<td data-sort=\"" + std::to_string(n) + "\">" + std::to_string(n) + "</td>";
            }
        } else {
            // Volumes that are not ok show a dash and sort as -1, below any real count.
            page += "<td class=\"count\" data-sort=\"-1\">&#8212;</td>";
            for (std::size_t o = 0; o < octaves; ++o) page += "<td data-sort=\"-1\">&#8212;</td>";
        }
        page += "<td class=\"flag\">" + escape_html(v.flag) + "</td><td class=\"message\">" + escape_html(v.message) +
                "</td></tr>\n";
        // The buffer is flushed after every row, so a large table never sits in memory whole.
        put(page, file, ok);
    }
    page += "</tbody>\n</table>\n";

    page += "<h2>Keypoint scales</h2>\n" + scale_histogram(volumes);
    page += "<h2>Pictures</h2>\n<p>Each volume's planes at " + std::to_string(slices) +
            " positions along each axis; the buttons step through them (the middle one first).</p>\n";
    put(page, file, ok);

    // Each volume is loaded with an element limit of 2^30 (1073741824).
    LoadOptions load_options;
    load_options.element_limit = std::int64_t{1} << 30;
    // Stops drawing once a write has failed, since the result is already 0.
    for (std::size_t i = 0; i < volumes.size() && ok; ++i) {
        const ReportVolume& v = volumes[i];
        const std::string id = "v" + std::to_string(i + 1);
        page += "<section class=\"volume\" id=\"" + id + "\">\n<h3>" + std::to_string(i + 1) + ". " +
                escape_html(v.name) + " &#8212; " + status_word(v.status) +
                (v.status == VolumeStatus::ok ? ", " + std::to_string(v.keypoints.size()) + " keypoints" : "") +
                (v.flag.empty() ? "" : " <span class=\"flag\">" + escape_html(v.flag) + "</span>") + "</h3>\n";
        if (!v.volume_path.empty()) page += "<p class=\"path\">" + escape_html(v.volume_path) + "</p>\n";
        std::string reason;
        if (v.volume_path.empty()) {
            reason = "no volume path (list the volumes in volumes.txt)";
        } else if (slices > 0) {
            try {
                const LoadedVolume loaded = load_volume(v.volume_path, load_options);
                const Volume volume = volume_view(loaded.volume);
                // Voxel axes are the fallback both when there is no affine and when
                // orientation_from_affine rejects it.
                Orientation orientation = voxel_orientation();
                if (loaded.has_affine && !orientation_from_affine(loaded.affine, orientation))
                    orientation = voxel_orientation();
                std::string radios, frames;
                // The middle button is checked first: 5 slices check button 3 (the plane at 3/6),
                // and 4 slices check button 2 (at 2/5).
                const int middle = (slices + 1) / 2;
                for (int k = 1; k <= slices; ++k) {
                    PictureOptions picture_options = options.picture;
                    // Picture k lies at fraction k/(slices + 1) along each axis, so every plane is
                    // interior: with 3 slices they are at 1/4, 2/4 and 3/4.
                    picture_options.numerator = k;
                    picture_options.denominator = slices + 1;
                    Picture picture;
                    std::string png;
                    // The first failure ends this volume's pictures. Frames already built are
                    // discarded, because nothing is appended unless reason is still empty.
                    if (!draw_picture(volume, orientation, v.keypoints, picture_options, picture) ||
                        !encode_png(picture, png)) {
                        reason = "picture too large";
                        break;
                    }
                    const std::string radio = id + "-" + std::to_string(k);
                    // All radios of a volume share its id as their group name, so only one per
                    // section is checked; the k-th checked input reveals the k-th image through
                    // the generated CSS.
                    radios += "<input type=\"radio\" name=\"" + id + "\" id=\"" + radio + "\"" +
                              (k == middle ? " checked" : "") + "><label for=\"" + radio + "\">" +
                              std::to_string(k) + "/" + std::to_string(slices + 1) + "</label>";
                    frames += "<img loading=\"lazy\" decoding=\"async\" width=\"" + std::to_string(picture.width) +
                              "\" height=\"" + std::to_string(picture.height) + "\" alt=\"" + escape_html(v.name) +
                              ": planes at " + std::to_string(k) + "/" + std::to_string(slices + 1) +
                              "\" src=\"data:image/png;base64," + base64(png) + "\">";
                }
                if (reason.empty())
                    page += "<div class=\"slices\">" + radios + "\n<div class=\"frames\">" + frames + "</div></div>\n";
            } catch (const LoadError&) {
                reason = "the volume cannot be read";
            } catch (const std::bad_alloc&) {
                reason = "the volume is too large to draw";
            }
        }
        if (!reason.empty()) page += "<p class=\"missing\">No picture: " + escape_html(reason) + ".</p>\n";
        page += "</section>\n";
        put(page, file, ok);
        if (progress != nullptr) progress(i + 1, volumes.size());
    }
    // The script goes last so the table already exists when it runs; without it, the table keeps
    // name order.
    page += SORT_SCRIPT;
    page += "</body>\n</html>\n";
    put(page, file, ok);
    return ok ? 1 : 0;
}

}  // namespace quorvex
