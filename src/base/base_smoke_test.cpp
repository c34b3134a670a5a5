/*
 * Checks that a struct listing its fields through Fields encodes to JSON, decodes from JSON and
 * prints in its default form.
 */
#include <gtest/gtest.h>
#include "base/json.h"
#include "base/text.h"
#include "base/channel.h"
#include "base/cancel.h"
namespace orra::base { namespace { struct R { std::string a; int64_t b=0; std::vector<std::string> c; static constexpr auto Fields(){return std::make_tuple(Field("a",&R::a),Field("b",&R::b),Field("c",&R::c));}};
TEST(Smoke, Json){ R r{"<x>",3,{"y"}}; EXPECT_EQ(json::Encode(r), R"({"a":"\u003cx\u003e","b":3,"c":["y"]})"); auto d=json::Decode<R>(R"({"A":"q","b":2})"); ASSERT_TRUE(d); EXPECT_EQ(d->a,"q"); EXPECT_EQ(DefaultForm(r),"{<x> 3 [y]}");}
}}
