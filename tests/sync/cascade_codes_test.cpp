// Every status code of the lists of the first five steps of the cascade, each alone in its
// table: the record must be found by that step (its table updated, its log text), not by the
// steps after it that take any code but 4. Step 4 writes the same log text as step 6, so its
// cases also hold a stock_hcs_pasv row that step 5 would find first. Each case on both
// engines.

#include "sync/record_update.h"
#include "sync_fixture.h"

namespace hcs::test {
namespace {

struct StepList {
    int step;
    const char* table;
    std::vector<int> codes; // written out here, not taken from the program
    std::string log_middle; // between "HC 123" and "a <status>"
};

const std::string kNew = "DIGIT. L=1789";

class CascadeCodesTest : public SyncFixture {};

TEST_F(CascadeCodesTest, EveryCodeOfAListIsFoundByItsStep) {
    const std::vector<StepList> lists = {
        {1, "stock_hcs_act", {25, 3, 9, 10, 11, 12, 29, 28}, "de prestado Vintra"},
        {2, "stock_hcs_pasv", {25, 3, 9, 10, 11, 12, 29, 28}, "de prestado Vintra"},
        {3, "stock_hcs_act", {16, 5, 6}, "de archivo hospital"},
        {4, "stock_hcs_act", {1, 8}, "de Antes"},
        {5, "stock_hcs_pasv", {16, 5, 6}, "de archivo hospital"},
    };
    for (const StepList& list : lists) {
        for (int code : list.codes) {
            for (bool surveyed : {false, true}) {
                SCOPED_TRACE(
                    "step " + std::to_string(list.step) + ", activo " + std::to_string(code) +
                    (surveyed ? ", record number as text" : ", record number as a number"));
                const bool step4 = list.step == 4;
                const bool act = std::string(list.table) == "stock_hcs_act";
                const std::vector<StockRow> changed = {{"123", "C1", "12", kNew}};
                const std::vector<StockRow> pasv_after =
                    step4 ? std::vector<StockRow>{{"123", "C1", "16", "Hosp"}}
                          : std::vector<StockRow>{};
                on_each_engine(
                    [&] {
                        admin_->reset_stock();
                        add_stock(list.table, "123", std::to_string(code), "Antes");
                        if (step4)
                            add_stock("stock_hcs_pasv", "123", "16", "Hosp");
                    },
                    [&] {
                        sync::TextBinding binding =
                            surveyed
                                ? sync::TextBinding::survey(*q_, true, {sync::RecordNumber("123")})
                                : sync::TextBinding();
                        EXPECT_EQ(outcomes(update(binding, {"123"}, {"12", kNew.c_str()},
                                                  sync::Fallback::Insert)),
                                  std::vector{sync::RecordOutcome::Updated});
                        EXPECT_EQ(rows("stock_hcs_act"), act ? changed : std::vector<StockRow>{});
                        EXPECT_EQ(rows("stock_hcs_pasv"), act ? pasv_after : changed);
                        EXPECT_EQ(logs(), (std::vector<LogRow>{
                                              {"Actualizo " + std::string(list.table) + " HC 123 " +
                                                   list.log_middle + " a " + kNew,
                                               "UPD_FROM_NORVELO"}}));
                    });
            }
        }
    }
}

} // namespace
} // namespace hcs::test
