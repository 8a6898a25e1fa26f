// Reading address fields as servers write them: ParseWebmail against GMime's
// internet_address_list_parse on the same fields of 1, 10 and 100 mailboxes (quoted, encoded
// and bare), one list object reused as the FETCH reply parser reuses it.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <string>

#include "lib/mail/address/mail_address_list.h"

namespace sorvan {
namespace {

std::string MakeField(int mailboxes) {
    std::string field;
    for (int i = 0; i < mailboxes; ++i) {
        if (i > 0) {
            field += ", ";
        }
        const std::string address =
            "user" + std::to_string(i) + "@mail" + std::to_string(i % 7) + ".example.org";
        switch (i % 4) {
            case 0:
                field += "\"Smith, John " + std::to_string(i) + "\" <" + address + ">";
                break;
            case 1:
                field += "=?utf-8?Q?J=C3=BCrgen_M=C3=BCller?= <" + address + ">";
                break;
            case 2:
                field += "Ann Lee <" + address + ">";
                break;
            default:
                field += address;
        }
    }
    return field;
}

void BM_ParseWebmail(benchmark::State& state) {
    const std::string field = MakeField(static_cast<int>(state.range(0)));
    MailAddressList list;
    for (auto _ : state) {
        benchmark::DoNotOptimize(list.ParseWebmail(field.c_str()));
        benchmark::DoNotOptimize(list.Count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * field.size()));
}

void BM_GmimeAddressListParse(benchmark::State& state) {
    static const bool initialised = [] {
        g_mime_init();
        return true;
    }();
    (void)initialised;
    const std::string field = MakeField(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        InternetAddressList* list = internet_address_list_parse(nullptr, field.c_str());
        benchmark::DoNotOptimize(internet_address_list_length(list));
        g_object_unref(list);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * field.size()));
}

BENCHMARK(BM_ParseWebmail)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_GmimeAddressListParse)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
