/*
 * Checks withInstanceLabel alone, from literal input to the complete output, so that a change to
 * an untouched line would show as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "render/text.h"

namespace velkaro {
namespace {

// A quote, a backslash and a line break in the instance become two characters each. Unescaped, the
// quote would end the label value early and the break would split the sample.
TEST(InstanceLabel, EverySampleLineCarriesItEscaped) {
    const struct {
        const char* name;
        std::string text;
        std::string instance;
        std::string labelled;
    } cases[] = {
        {"no instance: as it is", "# HELP a b\na 1\n", "", "# HELP a b\na 1\n"},
        {"bare and labelled samples", "# HELP a The a.\n# TYPE a gauge\na 1\nb{state=\"ok\"} 2\nc{} 3\n",
         "billing",
         "# HELP a The a.\n# TYPE a gauge\na{backup_instance=\"billing\"} 1\n"
         "b{state=\"ok\",backup_instance=\"billing\"} 2\nc{backup_instance=\"billing\"} 3\n"},
        {"no final line end", "a 1", "x", "a{backup_instance=\"x\"} 1"},
        {"empty", "", "x", ""},
        {"quoted as the text format asks", "a 1\n", "q\"b\\c\nd",
         "a{backup_instance=\"q\\\"b\\\\c\\nd\"} 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withInstanceLabel(c.text, c.instance), c.labelled);
    }
}

}  // namespace
}  // namespace velkaro
