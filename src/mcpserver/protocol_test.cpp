#include "mcpserver/protocol.h"

#include <gtest/gtest.h>

#include "mcpserver/records.h"

using namespace pellinor;
using namespace pellinor::mcpserver;

namespace {

const Record kIn{"In", {{"word", Kind::kString}, {"times", Kind::kInt, true}}};
const Record kOut{
    "Out",
    {{"words", Kind::kArray, false, {}, nullptr, Kind::kString}, {"note", Kind::kString, true}}};

struct Fixture {
  int calls = 0;
  ProtocolServer server{{"pellinor", "0.1.0"}, "Read the instructions."};

  Fixture() {
    // Added out of order on purpose: the list is sorted by name.
    server.AddTool({"zeta", "last", {}, &kIn, &kOut, [this](const Json& in) -> Result<Json> {
                      calls++;
                      Json words = Json::array();
                      for (int64_t i = 0; i < in.value("times", int64_t{1}); i++)
                        words.push_back(in["word"]);
                      return Json{{"words", words}};
                    }});
    server.AddTool({"alpha",
                    "fails",
                    {.present = true, .read_only = true},
                    &records::kEmpty,
                    &kOut,
                    [](const Json&) -> Result<Json> { return Fail("nothing here: try again"); }});
    server.AddTool({"mid",
                    "bad output",
                    {.present = true},
                    &records::kEmpty,
                    &kOut,
                    [](const Json&) -> Result<Json> {
                      return Json{{"words", "not a list"}};
                    }});
  }

  Json Call(const std::string& text) {
    auto r = server.HandleText(text);
    return r ? *r : Json();
  }
};

}  // namespace

TEST(Protocol, InitializeNegotiatesAVersion) {
  Fixture f;
  struct Case {
    const char* asked;
    const char* answered;
  } cases[] = {{"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"},
               {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
               {"1999-01-01", "2025-11-25"}, {"", "2025-11-25"}};
  for (const auto& c : cases) {
    Json r = f.Call(
        std::string(
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")") +
        c.asked + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_EQ(r["result"]["protocolVersion"], c.answered) << c.asked;
    EXPECT_EQ(r["result"]["serverInfo"], Json::parse(R"({"name":"pellinor","version":"0.1.0"})"));
    EXPECT_EQ(r["result"]["instructions"], "Read the instructions.");
    EXPECT_TRUE(r["result"]["capabilities"].contains("tools"));
  }
  Json no_params = f.Call(R"({"jsonrpc":"2.0","id":"s","method":"initialize"})");
  EXPECT_EQ(no_params["id"], "s");
  EXPECT_EQ(no_params["result"]["protocolVersion"], "2025-11-25");
}

TEST(Protocol, MessagesAndErrors) {
  Fixture f;
  struct Case {
    const char* in;
    int code;  // 0: a result; 1: no answer at all
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 0},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 1},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})", 1},
      {R"({"jsonrpc":"2.0","method":"notifications/whatever"})", 1},
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", 1},
      {R"({"jsonrpc":"2.0","id":8,"method":"resources/list"})", -32601},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"nope"}})", -32602},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{}})", -32602},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":[1]})", -32602},
      {R"({"jsonrpc":"2.0","id":8,"method":)", -32700},
      {"\xff", -32700},
      {R"({"id":8,"method":"ping"})", -32600},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", -32600},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600},
  };
  for (const auto& c : cases) {
    auto r = f.server.HandleText(c.in);
    if (c.code == 1) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ((*r)["jsonrpc"], "2.0");
    if (c.code == 0) {
      EXPECT_EQ((*r)["result"], Json::object()) << c.in;
    } else {
      EXPECT_EQ((*r)["error"]["code"], c.code) << c.in << " " << r->dump();
    }
  }
  EXPECT_EQ(
      f.Call(
          R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"nope"}})")["error"]
                                                                                       ["message"],
      "unknown tool \"nope\"");
  EXPECT_TRUE(f.Call(R"({"jsonrpc":"2.0","id":8,"method":")")["id"].is_null());
}

TEST(Protocol, RepliesEchoTheIdAsSent) {
  Fixture f;
  struct Case {
    std::string in;
    std::string want_prefix;  // the reply text up to and including the id
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result")"},
      {R"({"jsonrpc":"2.0","id":-98765432109876543210987654321,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":-98765432109876543210987654321,"error")"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result")"},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.0,"result")"},
      {R"({"jsonrpc":"2.0","id":1E2,"method":"ping"})", R"({"jsonrpc":"2.0","id":1E2,"result")"},
      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", R"({"jsonrpc":"2.0","id":-0,"result")"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result")"},
      {R"({"jsonrpc":"2.0","id":"a\"b","method":"ping"})", R"({"jsonrpc":"2.0","id":"a\"b","result")"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"error")"},
      // The id is the top-level member, wherever it stands and however its key is spelled.
      {R"( { "method" : "ping", "params":{"id":5,"x":[{"id":6}]}, "jsonrpc":"2.0" , )"
       R"("id" : 100000000000000000000000000001 } )",
       R"({"jsonrpc":"2.0","id":100000000000000000000000000001,"result")"},
      {R"({"jsonrpc":"2.0","method":"ping","params":{"s":"\"id\":4"},"i\u0064":300000000000000000000001})",
       R"({"jsonrpc":"2.0","id":300000000000000000000001,"result")"},
      // Repeated, the last one counts, as it does for the parsed message.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","id":200000000000000000000002})",
       R"({"jsonrpc":"2.0","id":200000000000000000000002,"result")"},
      // Unreadable messages carry no id.
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":)",
       R"({"jsonrpc":"2.0","id":null,"error")"},
  };
  for (const auto& c : cases) {
    auto r = f.server.Respond(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_TRUE(r->text.starts_with(c.want_prefix)) << c.in << "\n" << r->text;
    // The rest of the text is the message as parsed.
    auto parsed = ParseJson(r->text);
    ASSERT_TRUE(parsed) << r->text;
    parsed->erase("id");
    Json message = r->message;
    message.erase("id");
    EXPECT_EQ(*parsed, message) << c.in;
  }
}

TEST(Protocol, DeeplyNestedParamsAreAParseError) {
  Fixture f;
  const int depth = 200000;
  std::string in = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"zeta","arguments":{"word":)" +
                   std::string(depth, '[') + std::string(depth, ']') + "}}}";
  auto r = f.server.HandleText(in);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"]["code"], rpc::kParseError) << r->dump();
  EXPECT_TRUE((*r)["id"].is_null());
  EXPECT_EQ(f.calls, 0);
}

TEST(Protocol, ToolsAreListedByNameWithSchemasAndHints) {
  Fixture f;
  Json r = f.Call(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  Json tools = r["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "alpha");
  EXPECT_EQ(tools[1]["name"], "mid");
  EXPECT_EQ(tools[2]["name"], "zeta");
  EXPECT_EQ(tools[0]["annotations"], Json::parse(R"({"readOnlyHint":true})"));
  EXPECT_EQ(tools[1]["annotations"], Json::object());
  EXPECT_FALSE(tools[2].contains("annotations"));
  EXPECT_EQ(tools[2]["inputSchema"], SchemaOf(kIn));
  EXPECT_EQ(tools[2]["outputSchema"], SchemaOf(kOut));
  EXPECT_EQ(tools[2]["description"], "last");
}

TEST(Protocol, ToolCallsAnswerResultsAndErrorResults) {
  Fixture f;
  Json ok = f.Call(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"zeta","arguments":{"word":"hi","times":2}}})");
  EXPECT_EQ(ok["result"]["structuredContent"], Json::parse(R"({"words":["hi","hi"]})"));
  EXPECT_EQ(ok["result"]["content"][0]["type"], "text");
  EXPECT_EQ(ok["result"]["content"][0]["text"], R"({"words":["hi","hi"]})");
  EXPECT_FALSE(ok["result"].contains("isError"));
  EXPECT_EQ(f.calls, 1);

  // Arguments that fail the input schema never reach the handler.
  for (const char* args :
       {R"({"word":"hi","verbose":true})", R"({})", R"({"word":3})", R"("hi")"}) {
    Json r = f.Call(
        std::string(
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"zeta","arguments":)") +
        args + "}}");
    EXPECT_EQ(r["result"]["isError"], true) << args;
    EXPECT_FALSE(r["result"].contains("structuredContent"));
  }
  EXPECT_EQ(f.calls, 1);

  // A handler's error is a result flagged as an error, with its text.
  Json failed =
      f.Call(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"alpha"}})");
  EXPECT_FALSE(failed.contains("error"));
  EXPECT_EQ(failed["result"]["isError"], true);
  EXPECT_EQ(failed["result"]["content"][0]["text"], "nothing here: try again");

  // Output that does not satisfy the output schema is never sent as content.
  Json bad = f.Call(
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"mid","arguments":{}}})");
  EXPECT_EQ(bad["result"]["isError"], true);
  EXPECT_NE(
      bad["result"]["content"][0]["text"].get<std::string>().find("\"words\" must be an array"),
      std::string::npos);
}
