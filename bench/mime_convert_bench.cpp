// Converting notes into MIME: MailConvertor over 10,000 notes built in memory (1 to 50
// recipients, names in several scripts, a plain body) against Python's email package (Debian's
// /usr/bin/python3, EmailMessage with the default policy) writing the same messages from the same
// description. Python runs once, in a child process that times its own passes; its best pass is
// reported as the manual time of BM_PythonEmailNotes, so the rows compare time per pass over the
// same notes. Bodies and attachments of other kinds add their rows here as they are written.
//
// HTML bodies: 8 notes with an HTML body of 1 MB each (UTF-8, several scripts, entities, markup)
// and no plain body, so that the convertor derives the plain text and writes both parts
// quoted-printable (BM_ConvertHtmlBodies); beside it Python's email writes the same multipart/
// alternative from the same HTML, its text taken by html.parser (BM_PythonEmailHtmlBodies).
//
// Attachments: one note with files of 1, 2, 5, 10 and 20 MiB, written as base64 parts
// (BM_ConvertAttachments), beside Python's email attaching the same sizes
// (BM_PythonEmailAttachments). Meeting requests: 1,000 requests with a start, an end, two
// attendees and both bodies, each a multipart/alternative with its text/calendar part
// (BM_ConvertMeetingRequests), beside Python's email wrapping a VCALENDAR that python3-icalendar
// builds for each (BM_PythonEmailMeetingRequests). Contacts: 10,000 contacts of 20 fields
// exported as vCard 2.1 (BM_ExportContacts), beside vobject serialising the same cards
// (BM_VobjectContacts).
//
// A mixed corpus: 10,000 items of the tests' generator converted (BM_ConvertMixedItems) beside
// Python's email writing the same items (BM_PythonEmailMixedItems); the bytes written as counters.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/python_timer.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/common/contact/contact_exporter.h"
#include "mapi/common/convertor/mail_convertor.h"
#include "mapi/common/convertor/testing/calendar_named_message.h"
#include "mapi/common/convertor/testing/mapi_items.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/mapi/testing/row_values.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

constexpr int kNotes = 10000;

// One note as UTF-8 text. Messages turns it into MAPI properties and PythonPass into a line of the
// data file, so both sides write the same content.
struct Note {
    std::string subject;
    std::string fromName;
    std::string fromAddress;
    std::string body;
    std::string messageId;
    std::vector<std::pair<std::string, std::string>> to;  // name, address
    std::vector<std::pair<std::string, std::string>> cc;
};

// All the choices come from one generator with a fixed seed, drawn in a fixed order, so each run
// converts the same notes. An added or removed draw changes all the notes after it.
std::vector<Note> MakeNotes() {
    // The names differ in what a header needs for them: plain ASCII, letters that must be encoded,
    // a comma that forces quoting, and quotation marks that must be escaped.
    static const char* const kNames[] = {"Anna Schmidt", "Jörg Müller",  "Ελένη Παππά",  "Дмитрий Иванов",
                                         "山田 太郎",    "O'Brien, Pat", "Zoë \"Z\" Li", "Ünal Kaya"};
    std::mt19937 random(20260314);
    std::vector<Note> notes;
    for (int n = 0; n < kNotes; ++n) {
        Note note;
        note.subject = std::string("Re: ") + kNames[random() % 8] + " – plan " + std::to_string(n);
        note.fromName = kNames[random() % 8];
        // There are 97 different sender addresses, reused in turn: note 100 has the same one as
        // note 3.
        note.fromAddress = std::string("sender").append(std::to_string(n % 97)).append("@example.org");
        note.body = "Hello,\r\n\r\nthe plan for item " + std::to_string(n) + " is ready.\r\n\r\nRegards\r\n";
        note.messageId = "<bench." + std::to_string(n) + "@example.org>";
        // The remainder is 0 to 49, so a note has 1 to 50 recipients and never none.
        const int recipients = 1 + static_cast<int>(random() % 50);
        for (int r = 0; r < recipients; ++r) {
            // Recipients 3, 7, 11 and so on go to Cc. With 50 recipients that makes 38 in To and
            // 12 in Cc; with three or fewer there is no Cc at all. Recipient 0 is in To, so that
            // list is never empty.
            auto& list = r % 4 == 3 ? note.cc : note.to;
            // The address comes from the recipient's index, so it is unique within a note although
            // names repeat.
            std::string address = "r";
            address.append(std::to_string(r)).append("@example.net");
            list.emplace_back(kNames[random() % 8], std::move(address));
        }
        notes.push_back(std::move(note));
    }
    return notes;
}

// Made on first use and kept, so the convertor's row and Python's row work from the very same
// notes.
const std::vector<Note>& Notes() {
    static const std::vector<Note> notes = MakeNotes();
    return notes;
}

// The notes are UTF-8, while the properties with a _W tag take UTF-16.
std::u16string Wide(const std::string& text) {
    return win32::Utf8ToUtf16(text);
}

// The notes as messages in a memory store. The list holds plain pointers and the destructor
// releases only the store, so the messages may be used only while this object lives.
struct Messages {
    mapi::test::MemoryStore* store = nullptr;
    std::vector<mapi::test::MemoryMessage*> messages;
    Messages() {
        store = mapi::test::MemoryStore::Create();
        for (const Note& note : Notes()) {
            mapi::test::MemoryMessage* message = store->AddMessage(store->IpmSubtree());
            mapi::test::RowValues values;
            values.Text(PR_MESSAGE_CLASS_W, u"IPM.Note");
            values.Text(PR_SUBJECT_W, Wide(note.subject));
            values.Text(PR_BODY_W, Wide(note.body));
            values.Text(PR_INTERNET_MESSAGE_ID_W, Wide(note.messageId));
            values.Text(PR_SENDER_NAME_W, Wide(note.fromName));
            values.Text(PR_SENDER_EMAIL_ADDRESS_W, Wide(note.fromAddress));
            values.Text(PR_SENDER_ADDRTYPE_W, u"SMTP");
            // The time counts 100-nanosecond ticks. Less the 116444736000000000 ticks that
            // FillMixed adds for the Unix epoch, it is 1,772,600,767 seconds, the same moment as
            // the Date header that kPythonTimer writes.
            values.Time(PR_CLIENT_SUBMIT_TIME, 134170743670000000ULL);
            for (ULONG k = 0; k < values.Count(); ++k) {
                (void)message->Props().Set(values.Values()[k]);
            }
            // The To recipients are added first and the Cc recipients after them, each list in its
            // own order, as in the data Python gets.
            for (const auto& [type, list] : {std::pair{MAPI_TO, &note.to}, std::pair{MAPI_CC, &note.cc}}) {
                for (const auto& [name, address] : *list) {
                    mapi::test::RowValues row;
                    row.Long(PR_RECIPIENT_TYPE, static_cast<LONG>(type));
                    row.Text(PR_DISPLAY_NAME_W, Wide(name));
                    row.Text(PR_EMAIL_ADDRESS_W, Wide(address));
                    row.Text(PR_ADDRTYPE_W, u"SMTP");
                    message->AddRecipient(row.Values(), row.Count());
                }
            }
            messages.push_back(message);
        }
    }
    ~Messages() { store->Release(); }
};

void BM_ConvertNotes(benchmark::State& state) {
    // The framework may call this function several times while it looks for a fitting iteration
    // count. The static keeps the 10,000 messages from being built again for each call, and their
    // building stays outside the timed loop.
    static Messages built;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        // Reset for each pass, so that after the loop it holds the bytes of one pass, which are
        // then multiplied by the number of passes.
        bytes = 0;
        for (mapi::test::MemoryMessage* message : built.messages) {
            // Each note gets a convertor of its own, so its construction and destruction are part
            // of the measured time. The stream belongs to the convertor and must be asked for its
            // size before the convertor goes out of scope.
            MailConvertor convertor(nullptr, nullptr, nullptr, nullptr);
            IStream* stream = nullptr;
            // The stream pointer goes in as null, and with kConvertCreateStream the convertor
            // makes the stream itself.
            if (FAILED(convertor.Convert(message, &stream, kConvertCreateStream | kConvertNewMessage))) {
                state.SkipWithError("a conversion failed");
                return;
            }
            // STATFLAG_NONAME leaves the name out of the result, so there is no string to free
            // afterwards.
            STATSTG stat{};
            (void)stream->Stat(&stat, STATFLAG_NONAME);
            bytes += static_cast<std::int64_t>(stat.cbSize.QuadPart);
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["notes"] = kNotes;
}
// No iteration count is fixed here, so the framework repeats the pass until the time is steady
// enough to report; the Python row gets its single time from the child process.
BENCHMARK(BM_ConvertNotes)->Unit(benchmark::kMillisecond);

// The script's first argument is the data file, its second the number of passes. Each line holds
// seven hex fields separated by tabs, decoded before the clock starts, so only the building and
// writing of messages is timed. It prints the best time and the bytes of one pass, which
// TimePythonOverData hands back. The raw string leaves the backslashes for Python to interpret.
constexpr const char* kPythonTimer = R"(
import sys, time
from email.message import EmailMessage
from email import policy
from email.headerregistry import Address
notes = []
for line in open(sys.argv[1], 'rb').read().split(b'\n'):
    if not line:
        continue
    f = [bytes.fromhex(x.decode()).decode('utf-8') if x != b'-' else '' for x in line.split(b'\t')]
    notes.append(f)
def mailboxes(text):
    out = []
    for pair in text.split('\x01') if text else []:
        name, addr = pair.split('\x02')
        out.append(Address(display_name=name, addr_spec=addr))
    return out
best, total = None, 0
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    total = 0
    for subject, fname, faddr, body, mid, to, cc in notes:
        m = EmailMessage(policy=policy.SMTP)
        m['MIME-Version'] = '1.0'
        m['Date'] = 'Wed, 04 Mar 2026 05:06:07 +0000'
        m['Message-ID'] = mid
        m['From'] = Address(display_name=fname, addr_spec=faddr)
        m['Subject'] = subject
        m['To'] = mailboxes(to)
        if cc:
            m['Cc'] = mailboxes(cc)
        m.set_content(body, charset='utf-8')
        total += len(m.as_bytes())
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print(best, total)
)";

// Hex keeps tabs and line breaks inside a value from being taken for the data file's own
// separators: a line break in a body becomes 0d0a. An empty value is written as a dash, which
// kPythonTimer turns back into an empty string.
std::string Hex(const std::string& text) {
    if (text.empty()) {
        return "-";
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // The byte has to be unsigned, or the bytes of non-ASCII letters could be negative and index
    // before the table. Byte 0xC3 gives 12 and 3, written as c3.
    for (const unsigned char c : text) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Packs a recipient list into one string: \x02 stands between name and address, \x01 between
// recipients. The script's mailboxes() splits by the same two characters, so neither may occur in
// a name or address. An empty list gives an empty string, which Hex then writes as a dash.
std::string List(const std::vector<std::pair<std::string, std::string>>& list) {
    std::string out;
    for (const auto& [name, address] : list) {
        out += (out.empty() ? "" : "\x01") + name + "\x02" + address;
    }
    return out;
}

// Python's best pass over the notes, in seconds, and the bytes it wrote; -1 when it cannot run.
double PythonPass(int passes, double* bytes) {
    std::string data;
    for (const Note& note : Notes()) {
        // The order of the fields is a contract with kPythonTimer, which unpacks them by position
        // as subject, sender name, sender address, body, message ID, To and Cc. A field added here
        // must be added there too.
        data += Hex(note.subject) + "\t" + Hex(note.fromName) + "\t" + Hex(note.fromAddress) + "\t" +
                Hex(note.body) + "\t" + Hex(note.messageId) + "\t" + Hex(List(note.to)) + "\t" +
                Hex(List(note.cc)) + "\n";
    }
    return sorvan::bench::TimePythonOverData(kPythonTimer, data, passes, bytes);
}

// Python's pass as a row's manual time: `seconds` (negative: Python did not run) for `bytes`
// written over `notes` notes.
void ReportPythonPass(benchmark::State& state, double seconds, double bytes, int notes) {
    // A negative time is the sign that the child gave no result; the row is then reported as an
    // error and not as a very fast pass.
    if (seconds < 0) {
        state.SkipWithError("/usr/bin/python3 did not run");
        return;
    }
    // Python has already run by now, so the loop only hands its time over. The rows that use this
    // are registered with manual time and one iteration.
    for (auto _ : state) {
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["notes"] = notes;
}

void BM_PythonEmailNotes(benchmark::State& state) {
    double bytes = 0;
    // One pass: Python takes over a minute for the 10,000 notes.
    const double seconds = PythonPass(1, &bytes);
    ReportPythonPass(state, seconds, bytes, kNotes);
}
// With one iteration fixed, the framework does not call the function again to reach its minimum
// time, which would start Python anew each time.
BENCHMARK(BM_PythonEmailNotes)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kHtmlNotes = 8;
// A lower limit of 1,048,576 bytes: a body grows until it has reached it, so each is slightly
// longer.
constexpr std::size_t kHtmlBodyBytes = 1 << 20;

// An HTML document of about kHtmlBodyBytes: paragraphs of text in several scripts, entities, links
// and tables.
std::string MakeHtmlBody(int seed) {
    // The snippets mix scripts of two and three bytes a letter in UTF-8, plain ASCII, and entities
    // that have to be decoded when the plain text is derived.
    static const char* const kTexts[] = {
        "Grüße aus Köln &amp; Umgebung",   "Ελληνικά κείμενα",     "Русский текст", "日本語のテキスト",
        "plain ASCII words, more of them", "a &lt;tag&gt; in text"};
    std::mt19937 random(static_cast<std::uint32_t>(seed));
    std::string html = "<html><head><meta charset=\"utf-8\"><title>Note</title></head><body>\r\n";
    while (html.size() < kHtmlBodyBytes) {
        // Four shapes of markup in equal shares: a paragraph, a link with a line break, a table
        // row and a styled paragraph with a non-breaking space. They give the plain text
        // conversion different tags to deal with.
        switch (random() % 4) {
            case 0:
                html += "<p>" + std::string(kTexts[random() % 6]) + " " + kTexts[random() % 6] + "</p>\r\n";
                break;
            case 1:
                html += "<div><a href=\"https://example.org/" + std::to_string(random() % 1000) + "\">" +
                        kTexts[random() % 6] + "</a><br></div>\r\n";
                break;
            case 2:
                html += "<table><tr><td>" + std::string(kTexts[random() % 6]) + "</td><td>" +
                        std::to_string(random()) + "</td></tr></table>\r\n";
                break;
            default:
                html += "<p style=\"color:#333\"><b>" + std::string(kTexts[random() % 6]) + "</b>&nbsp;" +
                        kTexts[random() % 6] + "</p>\r\n";
                break;
        }
    }
    // The closing tags come after the size check and add another 16 bytes.
    return html + "</body></html>\r\n";
}

// The bodies are made once and kept, so the convertor and Python get identical bytes. Seeds 1 to 8
// make the eight bodies differ from each other.
const std::vector<std::string>& HtmlBodies() {
    static const std::vector<std::string> bodies = [] {
        std::vector<std::string> made;
        for (int n = 0; n < kHtmlNotes; ++n) {
            made.push_back(MakeHtmlBody(n + 1));
        }
        return made;
    }();
    return bodies;
}

// The store is built on each call of the function but ahead of the timed loop, so only the
// conversions count. No PR_BODY_W is set, which is what leaves the plain text to be derived from
// the HTML.
void BM_ConvertHtmlBodies(benchmark::State& state) {
    mapi::test::MemoryStore* store = mapi::test::MemoryStore::Create();
    std::vector<mapi::test::MemoryMessage*> messages;
    for (const std::string& html : HtmlBodies()) {
        mapi::test::MemoryMessage* message = store->AddMessage(store->IpmSubtree());
        mapi::test::RowValues values;
        values.Text(PR_MESSAGE_CLASS_W, u"IPM.Note");
        values.Text(PR_SUBJECT_W, u"HTML");
        // PR_HTML is a binary property, so the UTF-8 bytes go in unchanged, and the code page
        // below, 65001 for UTF-8, says how to read them.
        values.Binary(PR_HTML, std::vector<BYTE>(html.begin(), html.end()));
        values.Long(PR_INTERNET_CPID, 65001);
        values.Time(PR_CLIENT_SUBMIT_TIME, 134170743670000000ULL);
        for (ULONG k = 0; k < values.Count(); ++k) {
            (void)message->Props().Set(values.Values()[k]);
        }
        messages.push_back(message);
    }
    std::int64_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (mapi::test::MemoryMessage* message : messages) {
            MailConvertor convertor(nullptr, nullptr, nullptr, nullptr);
            IStream* stream = nullptr;
            if (FAILED(convertor.Convert(message, &stream, kConvertCreateStream | kConvertNewMessage))) {
                state.SkipWithError("a conversion failed");
                // The store is a local pointer with no owner object, so the early return has to
                // release it as well.
                store->Release();
                return;
            }
            STATSTG stat{};
            (void)stream->Stat(&stat, STATFLAG_NONAME);
            bytes += static_cast<std::int64_t>(stat.cbSize.QuadPart);
        }
    }
    // Released only after the last pass, since the loop uses messages that belong to this store.
    store->Release();
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["notes"] = kHtmlNotes;
}
BENCHMARK(BM_ConvertHtmlBodies)->Unit(benchmark::kMillisecond);

// Reads one hex line per body and decodes it before the clock starts. HTMLParser collects the text
// and puts a line break at each p, br and div; the result becomes the first part, and
// add_alternative turns the message into multipart/alternative. Both parts are forced to
// quoted-printable to match what the convertor writes. The parsing is inside the timed span, as
// deriving the text is on the other side.
constexpr const char* kPythonHtmlTimer = R"(
import sys, time
from email.message import EmailMessage
from email import policy
from html.parser import HTMLParser
class Text(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []
    def handle_starttag(self, tag, attrs):
        if tag in ('p', 'br', 'div'):
            self.parts.append('\r\n')
    def handle_data(self, data):
        self.parts.append(data)
bodies = [bytes.fromhex(line.decode()).decode('utf-8')
          for line in open(sys.argv[1], 'rb').read().split(b'\n') if line]
best, total = None, 0
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    total = 0
    for html in bodies:
        parser = Text()
        parser.feed(html)
        parser.close()
        m = EmailMessage(policy=policy.SMTP)
        m['MIME-Version'] = '1.0'
        m['Subject'] = 'HTML'
        m.set_content(''.join(parser.parts), charset='utf-8', cte='quoted-printable')
        m.add_alternative(html, subtype='html', charset='utf-8', cte='quoted-printable')
        total += len(m.as_bytes())
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print(best, total)
)";

void BM_PythonEmailHtmlBodies(benchmark::State& state) {
    std::string data;
    for (const std::string& html : HtmlBodies()) {
        // Hex doubles the size, so each body becomes a line of a little over 2 MiB.
        data += Hex(html) + "\n";
    }
    double bytes = 0;
    // The child makes three passes and reports the fastest, which leaves out the slower warm-up of
    // the first one.
    const double seconds = sorvan::bench::TimePythonOverData(kPythonHtmlTimer, data, 3, &bytes);
    ReportPythonPass(state, seconds, bytes, kHtmlNotes);
}
BENCHMARK(BM_PythonEmailHtmlBodies)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Together 38 MiB, or 39,845,888 bytes. Both attachment benchmarks take their sizes from this
// list, so a change here reaches the two rows at once.
constexpr std::size_t kAttachmentSizes[] = {1 << 20, 2 << 20, 5 << 20, 10 << 20, 20 << 20};

// One message carries all five files, so one iteration is a single conversion and the time is
// dominated by reading the attachments and encoding them.
void BM_ConvertAttachments(benchmark::State& state) {
    mapi::test::MemoryStore* store = mapi::test::MemoryStore::Create();
    mapi::test::MemoryMessage* message = store->AddMessage(store->IpmSubtree());
    mapi::test::RowValues values;
    values.Text(PR_MESSAGE_CLASS_W, u"IPM.Note").Text(PR_SUBJECT_W, u"Files").Text(PR_BODY_W, u"Attached.");
    for (ULONG k = 0; k < values.Count(); ++k) {
        (void)message->Props().Set(values.Values()[k]);
    }
    // The Python script uses the same seed, but with another generator and another way of drawing
    // bytes, so only the sizes agree. That is enough here, as the length of base64 depends on the
    // length of the data and not on its content.
    std::mt19937 random(20261215);
    std::int64_t total = 0;
    for (const std::size_t size : kAttachmentSizes) {
        std::vector<BYTE> data(size);
        for (BYTE& b : data) {
            b = static_cast<BYTE>(random());
        }
        mapi::test::MemoryAttach* attach = message->AddAttachment();
        mapi::test::RowValues file;
        // The file name carries the size, for example "file 1048576.bin", as it does in the Python
        // script. The data is moved into the row, so the vector must not be used after this
        // statement.
        file.Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE)
            .Text(PR_ATTACH_LONG_FILENAME_W, u"file " + Wide(std::to_string(size)) + u".bin")
            .Binary(PR_ATTACH_DATA_BIN, std::move(data));
        for (ULONG k = 0; k < file.Count(); ++k) {
            (void)attach->Props().Set(file.Values()[k]);
        }
        // Adds up the raw size of the files, not of the MIME text. The Python row counts the bytes
        // of the finished message, where base64 writes four characters for three bytes, so the two
        // rows are to be compared by time and not by bytes per second.
        total += static_cast<std::int64_t>(size);
    }
    for (auto _ : state) {
        MailConvertor convertor(nullptr, nullptr, nullptr, nullptr);
        IStream* stream = nullptr;
        if (FAILED(convertor.Convert(message, &stream, kConvertCreateStream | kConvertNewMessage))) {
            state.SkipWithError("a conversion failed");
            // Leaves the timed loop without returning, so that the store is still released below.
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * total);
    store->Release();
}
BENCHMARK(BM_ConvertAttachments)->Unit(benchmark::kMillisecond);

// The data file holds only the sizes. The random contents are made before the clock starts, so a
// pass covers building the message, encoding the files and writing everything out.
constexpr const char* kPythonAttachmentTimer = R"(
import os, random, sys, time
from email.message import EmailMessage
from email import policy
sizes = [int(x) for x in open(sys.argv[1]).read().split()]
rng = random.Random(20261215)
files = [rng.randbytes(n) for n in sizes]
best = None
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    m = EmailMessage(policy=policy.SMTP)
    m['Subject'] = 'Files'
    m.set_content('Attached.')
    for n, data in zip(sizes, files):
        m.add_attachment(data, maintype='application', subtype='octet-stream', filename='file %d.bin' % n)
    total = len(m.as_bytes())
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print(best, total)
)";

void BM_PythonEmailAttachments(benchmark::State& state) {
    std::string data;
    for (const std::size_t size : kAttachmentSizes) {
        // The blank after the last size does no harm, as the script splits at any run of white
        // space.
        data += std::to_string(size) + " ";
    }
    double bytes = 0;
    const double seconds = sorvan::bench::TimePythonOverData(kPythonAttachmentTimer, data, 3, &bytes);
    ReportPythonPass(state, seconds, bytes, 1);
}
BENCHMARK(BM_PythonEmailAttachments)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kMeetingRequests = 1000;

// Builds the requests once per call, ahead of the timed loop, and converts all of them in each
// pass. The messages are held through NamedMessage objects made here with new, which the function
// must release itself.
void BM_ConvertMeetingRequests(benchmark::State& state) {
    using CalendarMapping::testing::NamedMessage;
    using CalendarMapping::testing::NamedTag;
    mapi::test::MemoryStore* store = mapi::test::MemoryStore::Create();
    // The start and end times are named properties, whose tags are assigned by the store. They are
    // looked up in the same store that will hold the messages, and before the first message is
    // filled.
    const ULONG start = NamedTag(store, CalendarMapping::kApptStartDate);
    const ULONG end = NamedTag(store, CalendarMapping::kApptEndDate);
    std::vector<IMessage*> messages;
    for (int n = 0; n < kMeetingRequests; ++n) {
        mapi::test::MemoryMessage* message = store->AddMessage(store->IpmSubtree());
        mapi::test::RowValues values;
        // An hour is 36,000,000,000 ticks of 100 nanoseconds. Request n begins n hours after the
        // base time and ends an hour later, where request n + 1 begins: request 5 runs from the
        // base plus 5 hours to the base plus 6. The base is the same moment as the script's 05:06,
        // so both sides write the same times.
        values.Text(PR_MESSAGE_CLASS_W, u"IPM.Schedule.Meeting.Request")
            .Text(PR_SUBJECT_W, u"Planning " + Wide(std::to_string(n)))
            .Text(PR_BODY_W, u"Agenda: the plan.")
            .Binary(PR_HTML, {'<', 'p', '>', 'A', '<', '/', 'p', '>'})
            .Text(PR_SENDER_NAME_W, u"Org")
            .Text(PR_SENDER_EMAIL_ADDRESS_W, u"org@example.org")
            .Time(start, 134170743600000000ULL + static_cast<ULONGLONG>(n) * 36000000000ULL)
            .Time(end, 134170743600000000ULL + static_cast<ULONGLONG>(n + 1) * 36000000000ULL);
        for (ULONG k = 0; k < values.Count(); ++k) {
            (void)message->Props().Set(values.Values()[k]);
        }
        // Two attendees per request, with the address serving as display name too. The Python
        // script lists the same two.
        for (const char16_t* address : {u"ann@example.org", u"bob@example.org"}) {
            mapi::test::RowValues row;
            row.Long(PR_RECIPIENT_TYPE, MAPI_TO)
                .Text(PR_DISPLAY_NAME_W, address)
                .Text(PR_EMAIL_ADDRESS_W, address);
            row.Text(PR_ADDRTYPE_W, u"SMTP");
            message->AddRecipient(row.Values(), row.Count());
        }
        // The wrapper is created with the store as well as the message, because the calendar
        // properties are named ones. The list holds it as a plain IMessage with one reference,
        // given back at the end of the function.
        messages.push_back(new NamedMessage(store, message));
    }
    std::int64_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (IMessage* message : messages) {
            // The convertor gets the same name and address that the messages carry as their
            // sender.
            MailConvertor convertor(nullptr, reinterpret_cast<const WCHAR*>(u"Org"),
                                    reinterpret_cast<const WCHAR*>(u"org@example.org"), nullptr);
            IStream* stream = nullptr;
            if (FAILED(convertor.Convert(message, &stream, kConvertCreateStream | kConvertNewMessage))) {
                state.SkipWithError("a conversion failed");
                break;
            }
            STATSTG stat{};
            (void)stream->Stat(&stat, STATFLAG_NONAME);
            bytes += static_cast<std::int64_t>(stat.cbSize.QuadPart);
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    // The wrappers are released before the store they were created with.
    for (IMessage* message : messages) {
        message->Release();
    }
    store->Release();
}
BENCHMARK(BM_ConvertMeetingRequests)->Unit(benchmark::kMillisecond);

// The data file holds just the number of requests. For each one the script builds a calendar with
// icalendar and wraps it with the plain and HTML bodies as the third alternative. The calendar is
// made inside the timed span because the convertor, too, has to produce its calendar text from the
// properties.
constexpr const char* kPythonMeetingTimer = R"(
import sys, time, datetime
from email.message import EmailMessage
from email import policy
import icalendar
count = int(open(sys.argv[1]).read())
base = datetime.datetime(2026, 3, 4, 5, 6, tzinfo=datetime.timezone.utc)
best = None
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    total = 0
    for n in range(count):
        cal = icalendar.Calendar()
        cal.add('prodid', '-//bench//EN')
        cal.add('version', '2.0')
        cal.add('method', 'REQUEST')
        ev = icalendar.Event()
        ev.add('uid', 'bench-%d' % n)
        ev.add('summary', 'Planning %d' % n)
        ev.add('dtstart', base + datetime.timedelta(hours=n))
        ev.add('dtend', base + datetime.timedelta(hours=n + 1))
        ev.add('organizer', 'mailto:org@example.org')
        for a in ('ann@example.org', 'bob@example.org'):
            ev.add('attendee', 'mailto:' + a)
        cal.add_component(ev)
        m = EmailMessage(policy=policy.SMTP)
        m['Subject'] = 'Planning %d' % n
        m.set_content('Agenda: the plan.', cte='quoted-printable')
        m.add_alternative('<p>A</p>', subtype='html', cte='quoted-printable')
        m.add_alternative(cal.to_ical().decode(), subtype='calendar', params={'method': 'REQUEST'})
        total += len(m.as_bytes())
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print(best, total)
)";

void BM_PythonEmailMeetingRequests(benchmark::State& state) {
    double bytes = 0;
    // The count is all the script needs, since it makes up subjects, times and attendees by the
    // same rule as the C++ side.
    const double seconds =
        sorvan::bench::TimePythonOverData(kPythonMeetingTimer, std::to_string(kMeetingRequests), 3, &bytes);
    ReportPythonPass(state, seconds, bytes, kMeetingRequests);
}
BENCHMARK(BM_PythonEmailMeetingRequests)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kContacts = 10000;

// Each pass writes all the contacts as cards in memory and adds up their sizes. The messages are
// wrapped in NamedMessage, as the meeting requests are, and released in the same order: wrappers
// first, then the store.
void BM_ExportContacts(benchmark::State& state) {
    mapi::test::MemoryStore* store = mapi::test::MemoryStore::Create();
    std::vector<IMessage*> messages;
    // Twenty tags, which make the twenty fields of a contact. Each has the type 001F, a Unicode
    // string, so the loop below can fill all of them with Text; a tag of another type would need
    // its own call.
    static constexpr ULONG kTags[] = {0x3001001F, 0x3A11001F, 0x3A06001F, 0x3A17001F, 0x3A16001F,
                                      0x3A18001F, 0x3A1C001F, 0x3A08001F, 0x3A09001F, 0x3A24001F,
                                      0x3A29001F, 0x3A27001F, 0x3A2A001F, 0x3A26001F, 0x3A5D001F,
                                      0x3A59001F, 0x3A51001F, 0x3A4E001F, 0x3A30001F, 0x1000001F};
    for (int n = 0; n < kContacts; ++n) {
        mapi::test::MemoryMessage* message = store->AddMessage(store->IpmSubtree());
        mapi::test::RowValues values;
        values.Text(PR_MESSAGE_CLASS_W, u"IPM.Contact");
        for (const ULONG tag : kTags) {
            // All fields of a contact get the same text, such as "Wert 7 Ünïcode", which the
            // Python script writes too. The two non-ASCII letters make the exporter encode each
            // field instead of copying it.
            values.Text(tag, u"Wert " + Wide(std::to_string(n)) + u" Ünïcode");
        }
        for (ULONG k = 0; k < values.Count(); ++k) {
            (void)message->Props().Set(values.Values()[k]);
        }
        messages.push_back(new CalendarMapping::testing::NamedMessage(store, message));
    }
    std::int64_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (IMessage* message : messages) {
            // A fresh string for each contact, so the size added below is that of one card and not
            // of all the cards so far.
            std::string card;
            if (FAILED(ExportContactCard(message, false, &card))) {
                state.SkipWithError("an export failed");
                break;
            }
            bytes += static_cast<std::int64_t>(card.size());
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    for (IMessage* message : messages) {
        message->Release();
    }
    store->Release();
}
BENCHMARK(BM_ExportContacts)->Unit(benchmark::kMillisecond);

// Builds each card anew from the count alone and serialises it. Fields with several parts, such as
// the name and the addresses, take the same text in each part, as the properties on the C++ side
// do.
constexpr const char* kPythonContactTimer = R"(
import sys, time
import vobject
count = int(open(sys.argv[1]).read())
best = None
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    total = 0
    for n in range(count):
        text = 'Wert %d \u00dcn\u00efcode' % n
        card = vobject.vCard()
        card.add('fn').value = text
        card.add('n').value = vobject.vcard.Name(family=text, given=text)
        card.add('title').value = text
        card.add('org').value = [text, text]
        for kind in ('CELL', 'WORK', 'HOME'):
            tel = card.add('tel')
            tel.value = text
            tel.type_param = kind
        fax = card.add('tel')
        fax.value = text
        fax.type_param = ['WORK', 'FAX']
        for kind in ('WORK', 'HOME'):
            adr = card.add('adr')
            adr.value = vobject.vcard.Address(street=text, city=text, code=text, country=text)
            adr.type_param = kind
        card.add('url').value = text
        card.add('x-vyn_manager').value = text
        card.add('agent').value = text
        card.add('note').value = text
        total += len(card.serialize())
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print(best, total)
)";

void BM_VobjectContacts(benchmark::State& state) {
    double bytes = 0;
    // A single pass over the 10,000 cards, so the time reported is that of the first and only run.
    const double seconds =
        sorvan::bench::TimePythonOverData(kPythonContactTimer, std::to_string(kContacts), 1, &bytes);
    ReportPythonPass(state, seconds, bytes, kContacts);
}
BENCHMARK(BM_VobjectContacts)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- A mixed corpus ------------------------------------------------------------------------
// 10,000 items of the tests' generator (tests/corpus/mapi_items.py): notes, sticky notes, signed
// notes and receipts, HTML beside plain bodies, names in many scripts, senders on behalf of
// others, Reply-To lists, stored transport fields, attached copies of themselves. Each item keeps
// at most kMixedRecipients recipients and two levels of attached copies: the generator's 2,000
// recipient lists and twelve levels are the tests' edge cases, and Python's email folds a 2,000
// address field in minutes. Python's email writes the same items from the same generator
// (BM_PythonEmailMixedItems).
constexpr int kMixedItems = 10000;
// The two limits go to both sides: FillMixed and MixedMessages apply them here, and the Python
// script receives them in its data file. If only one side changed, the rows would no longer write
// the same items.
constexpr std::size_t kMixedRecipients = 100;
constexpr int kMixedLevels = 2;
// Kept as text because it is only ever pasted into the generator's request and into Python's data
// file.
constexpr const char* kMixedSeed = "20261215";

// Runs the generator once and keeps the parsed items for the whole process. A generator that
// cannot run is not reported from here; it shows as a list of the wrong length, which
// BM_ConvertMixedItems checks.
const std::vector<testing::MailItem>& MixedItems() {
    static const std::vector<testing::MailItem> items = [] {
        std::vector<testing::MailItem> read;
        // The request goes to the script's standard input as one line, here "items 20261215
        // 10000". The source folder is a string literal joined in at compile time, so the
        // benchmark reads the generator from the source tree.
        const std::string command = std::string("echo 'items ") + kMixedSeed + " " +
                                    std::to_string(kMixedItems) +
                                    "' | /usr/bin/python3 " SORVAN_SOURCE_DIR "/tests/corpus/mapi_items.py";
        std::vector<std::string> lines;
        // When the pipe cannot be opened, no lines are read and the list of items stays empty.
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            std::string line;
            // The character is kept as an int so that the end of input differs from a byte of
            // value 255. Reading one at a time puts no limit on the length of a line, which
            // matters as an item may carry long bodies.
            for (int c; (c = std::fgetc(pipe)) != EOF;) {
                // A line counts once its line break has come; the break itself is not stored.
                if (c == '\n') {
                    lines.push_back(line);
                    line.clear();
                } else {
                    line += static_cast<char>(c);
                }
            }
            ::pclose(pipe);
        }
        return testing::ReadMailItems(lines);
    }();
    return items;
}

// Writes one item into one message. It serves the outer message and the copies attached inside it
// alike, so all levels of an item have the same content.
void FillMixed(mapi::test::MemoryMessage* message, const testing::MailItem& item) {
    mapi::test::RowValues values;
    // Pairs the generator's keys with the properties they fill. A further text field needs just
    // one more pair here, as long as its property is a Unicode string.
    for (const auto& [key, tag] : {std::pair<const char*, ULONG>{"class", PR_MESSAGE_CLASS_W},
                                   {"subject", PR_SUBJECT_W},
                                   {"body", PR_BODY_W},
                                   {"transport", 0x007D001F},
                                   {"messageid", PR_INTERNET_MESSAGE_ID_W},
                                   {"inreplyto", PR_IN_REPLY_TO_ID_W}}) {
        // A key the item lacks leaves the property unset, so the convertor meets a missing
        // property and not an empty one.
        if (const auto found = item.texts.find(key); found != item.texts.end()) {
            values.Text(tag, Wide(found->second));
        }
    }
    // The HTML stands apart from the table above because its property is binary and takes the
    // UTF-8 bytes without conversion.
    if (const auto html = item.texts.find("html"); html != item.texts.end()) {
        values.Binary(PR_HTML, std::vector<BYTE>(html->second.begin(), html->second.end()));
    }
    // The address decides whether the person is there at all: with an address but no name the
    // three properties are still set. The Python script writes this person as From and the one
    // below as Sender.
    if (!item.representing.second.empty()) {
        values.Text(PR_SENT_REPRESENTING_NAME_W, Wide(item.representing.first));
        values.Text(PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, Wide(item.representing.second));
        values.Text(PR_SENT_REPRESENTING_ADDRTYPE_W, u"SMTP");
    }
    if (!item.sender.second.empty()) {
        values.Text(PR_SENDER_NAME_W, Wide(item.sender.first));
        values.Text(PR_SENDER_EMAIL_ADDRESS_W, Wide(item.sender.second));
        values.Text(PR_SENDER_ADDRTYPE_W, u"SMTP");
    }
    if (const auto submit = item.numbers.find("submit"); submit != item.numbers.end()) {
        // Converts Unix seconds to ticks of 100 nanoseconds counted from 1601. 1,772,600,767
        // seconds become 17726007670000000 ticks, and with the offset 134170743670000000, the
        // submit time the plain notes use.
        values.Time(PR_CLIENT_SUBMIT_TIME,
                    static_cast<ULONGLONG>(submit->second) * 10000000ULL + 116444736000000000ULL);
    }
    if (const auto importance = item.numbers.find("importance"); importance != item.numbers.end()) {
        values.Long(PR_IMPORTANCE, static_cast<LONG>(importance->second));
    }
    for (ULONG k = 0; k < values.Count(); ++k) {
        (void)message->Props().Set(values.Values()[k]);
    }
    // Keeps the first 100 recipients in the generator's order. The script cuts its list at the
    // same place, so both sides address the same people.
    for (std::size_t k = 0; k < item.recipients.size() && k < kMixedRecipients; ++k) {
        const testing::ItemRecipient& r = item.recipients[k];
        mapi::test::RowValues row;
        row.Long(PR_RECIPIENT_TYPE, r.type);
        // A recipient without a name gets no display name property, while the address is set in
        // any case.
        if (!r.name.empty()) {
            row.Text(PR_DISPLAY_NAME_W, Wide(r.name));
        }
        row.Text(PR_ADDRTYPE_W, u"SMTP");
        row.Text(PR_EMAIL_ADDRESS_W, Wide(r.address));
        message->AddRecipient(row.Values(), row.Count());
    }
}

// The mixed items as messages in a memory store, including the copies attached within them. As
// with Messages, only the store is released, so the listed pointers are good only for the life of
// this object.
struct MixedMessages {
    mapi::test::MemoryStore* store = nullptr;
    std::vector<mapi::test::MemoryMessage*> messages;
    MixedMessages() {
        store = mapi::test::MemoryStore::Create();
        for (const testing::MailItem& item : MixedItems()) {
            mapi::test::MemoryMessage* message = store->AddMessage(store->IpmSubtree());
            FillMixed(message, item);
            mapi::test::MemoryMessage* holder = message;
            const auto nesting = item.numbers.find("nesting");
            // An item without the number has no attached copies.
            const long long levels = nesting == item.numbers.end() ? 0 : nesting->second;
            // Each round attaches a copy to the innermost message so far and then moves into it.
            // An item with 12 levels stops after two: the message, a copy attached to it, and a
            // copy attached to that copy.
            for (long long k = 0; k < levels && k < kMixedLevels; ++k) {
                mapi::test::MemoryAttach* attach = holder->AddAttachment();
                SPropValue method{};
                // The method marks the attachment as a message rather than a file, and the same
                // object then hands out the message inside it, which is filled next.
                method.ulPropTag = PR_ATTACH_METHOD;
                method.Value.l = ATTACH_EMBEDDED_MSG;
                (void)attach->Props().Set(method);
                holder = attach->EmbeddedMessage();
                FillMixed(holder, item);
            }
            // Only the outer message is listed; the convertor reaches the copies through its
            // attachments.
            messages.push_back(message);
        }
    }
    ~MixedMessages() { store->Release(); }
};

void BM_ConvertMixedItems(benchmark::State& state) {
    // Static for the same reason as the plain notes: running the generator and building its
    // messages must not be repeated when the framework calls the function again.
    static MixedMessages built;
    // Fewer items than asked for would give a short and misleadingly fast pass, so the row is
    // skipped unless all 10,000 are there.
    if (built.messages.size() != static_cast<std::size_t>(kMixedItems)) {
        state.SkipWithError("the generator did not run");
        return;
    }
    std::int64_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (mapi::test::MemoryMessage* message : built.messages) {
            MailConvertor convertor(nullptr, nullptr, nullptr, nullptr);
            IStream* stream = nullptr;
            if (FAILED(convertor.Convert(message, &stream, kConvertCreateStream | kConvertNewMessage))) {
                state.SkipWithError("a conversion failed");
                return;
            }
            STATSTG stat{};
            (void)stream->Stat(&stat, STATFLAG_NONAME);
            // The convertor releases the stream it made.
            bytes += static_cast<std::int64_t>(stat.cbSize.QuadPart);
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["messages"] = kMixedItems;
    // The bytes of a single pass, shown beside the throughput so that the amount of text can be
    // compared with Python's.
    state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ConvertMixedItems)->Unit(benchmark::kMillisecond);

// The data file names the corpus folder, the seed, the count and the two limits.
constexpr const char* kPythonMixedTimer = R"(
import sys, time
from email.message import EmailMessage
from email import policy, utils
from email.headerregistry import Address
folder, seed, count, most, levels = open(sys.argv[1]).read().split()
sys.path.insert(0, folder)
import mapi_items
items = mapi_items.items(int(seed), int(count))
def shown(text):
    return " ".join("".join(" " if ord(c) < 32 else c for c in text).split())
def build(item):
    m = EmailMessage(policy=policy.SMTP)
    m["MIME-Version"] = "1.0"
    m["Date"] = utils.formatdate(item["submit"], usegmt=True)
    if "messageid" in item:
        m["Message-ID"] = item["messageid"]
    if "inreplyto" in item:
        m["In-Reply-To"] = item["inreplyto"]
    if "representing" in item:
        m["From"] = Address(display_name=shown(item["representing"][0]), addr_spec=item["representing"][1])
    if "sender" in item:
        m["Sender"] = Address(display_name=shown(item["sender"][0]), addr_spec=item["sender"][1])
    if "subject" in item:
        m["Subject"] = shown(item["subject"])
    lists = {1: [], 2: [], 3: []}
    for rtype, kind, name, address in item["recipients"][:int(most)]:
        lists[rtype].append(Address(display_name=shown(name), addr_spec=address))
    for rtype, field in ((1, "To"), (2, "Cc"), (3, "Bcc")):
        if lists[rtype]:
            m[field] = lists[rtype]
    m.set_content(item["body"], charset="utf-8")
    if "html" in item:
        m.add_alternative(item["html"], subtype="html", charset="utf-8")
    return m
best, total = None, 0
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    total = 0
    for item in items:
        outer = build(item)
        holder = outer
        for _ in range(min(item["nesting"], int(levels))):
            inner = build(item)
            holder.add_attachment(inner)
            holder = inner
        total += len(outer.as_bytes())
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print(best, total)
)";

void BM_PythonEmailMixedItems(benchmark::State& state) {
    double bytes = 0;
    // Five words separated by blanks, which the script unpacks by position as folder, seed, count,
    // recipient limit and level limit. It splits at white space, so the path of the source folder
    // must contain none.
    const std::string data = std::string(SORVAN_SOURCE_DIR "/tests/corpus ") + kMixedSeed + " " +
                             std::to_string(kMixedItems) + " " + std::to_string(kMixedRecipients) + " " +
                             std::to_string(kMixedLevels);
    // One pass only; the script makes its items before the clock starts, so the generator's own
    // time is not part of the result.
    const double seconds = sorvan::bench::TimePythonOverData(kPythonMixedTimer, data, 1, &bytes);
    ReportPythonPass(state, seconds, bytes, kMixedItems);
}
BENCHMARK(BM_PythonEmailMixedItems)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvan

// The rows run in the order of their registration, which puts each C++ row directly before its
// Python counterpart in the output.
BENCHMARK_MAIN();
