/*
 * Works out from a page description how the planes of a multi-channel or time-lapse TIFF are
 * spread over its pages. ReadTiffStacks picks a reader by marker text. The ImageJ reader takes
 * key=value lines, while the OME reader first cuts the XML into start tags and then queries their
 * attributes by text search, without a full XML parser. Both reduce the description to three
 * counts and three page steps, the form StackPage multiplies out. A reader fills the caller's
 * result only once its checks have passed, so a refusal leaves the single-volume default there.
 */
#include "io/tiff_stacks.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/report.h"

namespace {

// A count as the description gives it: decimal digits only, at least 1;
// 0 when it is anything else.
uint64_t parse_count(const std::string& text)
{
    // Ten digits at most keep v below 10,000,000,000, so the sum cannot overflow 64 bits. Empty
    // text gives 0, the same answer as a bad digit or a true zero.
    if (text.empty() || text.size() > 10) return 0;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// Carriage returns are stripped too, so a description with CRLF line ends parses like one with
// plain newlines. Text that is all blanks becomes empty, which parse_count then turns into 0.
std::string trimmed(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
    return s.substr(a, b - a);
}

bool refuse_counts(const char* name, const char* kind, uint64_t c, uint64_t z, uint64_t t, uint32_t pages)
{
    return Fail(Voice::kFormat,
                "Error: '%s': its %s description gives %llu channels x %llu slices x %llu frames, the file has %u "
                "pages; its channels and time points cannot be told apart",
                name, kind, static_cast<unsigned long long>(c), static_cast<unsigned long long>(z),
                static_cast<unsigned long long>(t), pages);
}

// Returns 1, 0 or -1 with the meaning ReadTiffStacks gives them.
int read_imagej(const std::string& text, uint32_t pages, const char* name, TiffStacks* stacks)
{
    // For slices and images, 0 means not given. That cannot be confused with a stated value,
    // because a stated 0 is refused below.
    uint64_t channels = 1, slices = 0, frames = 1, images = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trimmed(line.substr(0, eq)), value = trimmed(line.substr(eq + 1));
        // Keys other than these four leave the pointer null and are skipped. When a key is
        // repeated, the last line wins.
        uint64_t* count = key == "channels" ? &channels : key == "slices" ? &slices : key == "frames" ? &frames
                          : key == "images" ? &images : nullptr;
        if (count == nullptr) continue;
        *count = parse_count(value);
        if (*count == 0) {
            // The precision in %.20s keeps a long damaged value from flooding the message.
            Fail(Voice::kFormat, "Error: '%s': its ImageJ description gives %s=%.20s, not a count", name, key.c_str(),
                 value.c_str());
            return -1;
        }
    }
    // A single channel and frame is a plain volume, so slices and images are not compared with the
    // page count here.
    if (channels == 1 && frames == 1) return 0;
    // Without a slices line the depth follows from the total: 24 images with 2 channels and 3
    // frames give 24 / 6 = 4 slices. The page count stands in when images is missing as well.
    if (slices == 0) slices = (images != 0 ? images : pages) / (channels * frames);
    // The division above rounds down, so the product is checked again. With 25 pages, 2 channels
    // and 3 frames it gives 4 slices, and 24 planes do not match 25 pages.
    if (slices == 0 || channels * slices * frames != pages) {
        refuse_counts(name, "ImageJ", channels, slices, frames, pages);
        return -1;
    }
    stacks->channels = static_cast<uint32_t>(channels);
    stacks->slices = static_cast<uint32_t>(slices);
    stacks->frames = static_cast<uint32_t>(frames);
    // With 2 channels and 4 slices the steps are 1, 2 and 8, so channel 1, slice 2, frame 1 (all
    // from 0) lies on page 1 + 4 + 8 = 13.
    stacks->channel_step = 1;
    stacks->slice_step = stacks->channels;
    stacks->frame_step = stacks->channels * stacks->slices;
    stacks->ome = false;
    return 1;
}

// One element of an XML text: its name without a namespace prefix, and
// the text of its start tag.
struct Element {
    std::string name;
    std::string tag;
};

// Lists the start tags in document order as a flat sequence; nesting is not recorded. An
// unfinished last tag ends the scan.
std::vector<Element> elements_of(const std::string& xml)
{
    std::vector<Element> out;
    for (size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
        const size_t end = xml.find('>', at);
        if (end == std::string::npos) break;
        if (at + 1 < xml.size() && (xml[at + 1] == '/' || xml[at + 1] == '?' || xml[at + 1] == '!')) continue;
        // A slash also ends the name, so an empty element written as <TiffData/> is still called
        // TiffData.
        size_t n = at + 1;
        while (n < end && xml[n] != ' ' && xml[n] != '\t' && xml[n] != '\n' && xml[n] != '\r' && xml[n] != '/') ++n;
        std::string element = xml.substr(at + 1, n - at - 1);
        const size_t colon = element.find(':');
        // Files may bind the OME namespace to a prefix; ome:Pixels becomes Pixels, so callers
        // compare bare names.
        if (colon != std::string::npos) element = element.substr(colon + 1);
        out.push_back({element, xml.substr(at, end - at + 1)});
    }
    return out;
}

// The value of attribute key in a start tag; false when it has none.
bool attribute(const std::string& tag, const char* key, std::string* value)
{
    const std::string k = key;
    for (size_t at = tag.find(k); at != std::string::npos; at = tag.find(k, at + 1)) {
        const char before = at > 0 ? tag[at - 1] : ' ';
        // The key must start a word. Otherwise a search for one name could match the tail of a
        // longer one.
        if (before != ' ' && before != '\t' && before != '\n' && before != '\r') continue;
        size_t p = at + k.size();
        while (p < tag.size() && tag[p] == ' ') ++p;
        // A longer name that merely begins with the key has no equals sign here, so the search
        // moves on.
        if (p >= tag.size() || tag[p] != '=') continue;
        ++p;
        while (p < tag.size() && tag[p] == ' ') ++p;
        if (p >= tag.size() || (tag[p] != '"' && tag[p] != '\'')) continue;
        // The value ends at the same quote character that opened it, so the other kind may occur
        // inside.
        const size_t close = tag.find(tag[p], p + 1);
        if (close == std::string::npos) return false;
        *value = tag.substr(p + 1, close - p - 1);
        return true;
    }
    return false;
}

// An absent attribute gives missing, but a malformed one gives 0, which lets the caller refuse it.
uint64_t count_attribute(const std::string& tag, const char* key, uint64_t missing)
{
    std::string value;
    if (!attribute(tag, key, &value)) return missing;
    return parse_count(value);
}

// A number that may be 0 (IFD, FirstZ, ...); UINT64_MAX when malformed.
uint64_t index_attribute(const std::string& tag, const char* key)
{
    std::string value;
    if (!attribute(tag, key, &value)) return 0;
    // parse_count reports 0 as an error, so a plain zero has to be recognised before it is called.
    if (value == "0") return 0;
    const uint64_t v = parse_count(value);
    // The largest value fails the range checks in read_ome, so a malformed index is refused there.
    return v == 0 ? UINT64_MAX : v;
}

int read_ome(const std::string& xml, uint32_t pages, const char* name, TiffStacks* stacks)
{
    const std::vector<Element> elements = elements_of(xml);
    size_t images = 0;
    const Element* pixels = nullptr;
    for (const Element& e : elements) {
        if (e.name == "Image") ++images;
        // pixels points into elements, which therefore must not change while it is in use.
        if (e.name == "Pixels" && pixels == nullptr) pixels = &e;
    }
    if (images > 1) {
        Fail(Voice::kFormat,
             "Error: '%s' is an OME-TIFF file of %zu images (series); only OME-TIFF files of one image are read",
             name, images);
        return -1;
    }
    if (pixels == nullptr) {
        Fail(Voice::kFormat, "Error: '%s' has OME-XML without a Pixels element; its planes cannot be told apart", name);
        return -1;
    }
    const uint64_t c = count_attribute(pixels->tag, "SizeC", 1), z = count_attribute(pixels->tag, "SizeZ", 1),
                   t = count_attribute(pixels->tag, "SizeT", 1);
    std::string order;
    attribute(pixels->tag, "DimensionOrder", &order);
    // Five characters that start with XY and contain Z, C and T must hold each of those three
    // exactly once, so the step loop below sets every step.
    const bool order_ok = order.size() == 5 && order.compare(0, 2, "XY") == 0 &&
                          order.find('Z') != std::string::npos && order.find('C') != std::string::npos &&
                          order.find('T') != std::string::npos;
    if (c == 0 || z == 0 || t == 0 || !order_ok) {
        Fail(Voice::kFormat,
             "Error: '%s': its OME-XML has no valid SizeC, SizeZ, SizeT and DimensionOrder; its planes cannot be "
             "told apart",
             name);
        return -1;
    }
    if (c * z * t != pages) {
        refuse_counts(name, "OME-XML", c, z, t, pages);
        return -1;
    }
    if (c == 1 && t == 1) return 0;
    TiffStacks s;
    s.channels = static_cast<uint32_t>(c);
    s.slices = static_cast<uint32_t>(z);
    s.frames = static_cast<uint32_t>(t);
    s.ome = true;
    // step is the number of pages covered by the faster dimensions. For XYZCT with 4 slices, 2
    // channels and 3 frames, the slice step is 1, the channel step 4 and the frame step 8.
    uint64_t step = 1;
    for (size_t k = 2; k < 5; ++k) {
        const uint32_t st = static_cast<uint32_t>(step);
        if (order[k] == 'C') s.channel_step = st, step *= c;
        if (order[k] == 'Z') s.slice_step = st, step *= z;
        if (order[k] == 'T') s.frame_step = st, step *= t;
    }
    // Each TiffData element must put its first plane at the page that
    // DimensionOrder gives it.
    for (const Element& e : elements) {
        if (e.name != "TiffData") continue;
        // Absent attributes count as 0, so a bare TiffData element describes plane (0, 0, 0) on
        // page 0 and passes.
        const uint64_t ifd = index_attribute(e.tag, "IFD"), fc = index_attribute(e.tag, "FirstC"),
                       fz = index_attribute(e.tag, "FirstZ"), ft = index_attribute(e.tag, "FirstT");
        // The range test comes first, so the casts to 32 bits below are reached only with indices
        // inside the counts.
        const bool inside = fc < c && fz < z && ft < t;
        if (!inside || ifd != StackPage(s, static_cast<uint32_t>(fc), static_cast<uint32_t>(fz),
                                        static_cast<uint32_t>(ft))) {
            Fail(Voice::kFormat,
                 "Error: '%s': its OME-XML puts planes on pages in an order other than its DimensionOrder %s; such "
                 "OME-TIFF files are not read",
                 name, order.c_str());
            return -1;
        }
    }
    *stacks = s;
    return 1;
}

}  // namespace

int ReadTiffStacks(const char* description, uint32_t pages, const char* name, TiffStacks* stacks)
{
    *stacks = TiffStacks{};
    if (description == nullptr) return 0;
    const std::string text = description;
    if (text.compare(0, 7, "ImageJ=") == 0) return read_imagej(text, pages, name, stacks);
    // The second pattern finds a root element with a namespace prefix, such as <ome:OME.
    if (text.find("<OME") != std::string::npos || text.find(":OME") != std::string::npos)
        return read_ome(text, pages, name, stacks);
    return 0;
}
