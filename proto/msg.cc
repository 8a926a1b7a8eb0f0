/*
 * Turns control messages into compact JSON, back again, and into a debug text, all from one field
 * list per kind. `describe` hands a message's fields to a sink or a reader, so the three forms
 * share the same names and order. Reading takes two steps: `read_tagged` finds the tag and buffers
 * the other fields, then the decoder at the tag's index fills the matching alternative. That index
 * ties the parts together, so the wire names, the debug names and the alternatives of Msg must
 * stay in the same order.
 */
#include "proto/msg.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json_fields.h"

namespace tarlume {

// A new kind needs a name here and in kVariantNames, both at its index in Msg, and a branch in
// `describe`.
const std::string_view kMsgKindNames[12] = {"offer", "accept", "reject", "eof",  "hash",  "done",
                                            "close", "error",  "pace",   "wait", "until", "checking"};

namespace {

constexpr std::string_view kVariantNames[12] = {"Offer", "Accept", "Reject", "Eof",  "Hash",  "Done",
                                                "Close", "Error",  "Pace",   "Wait", "Until", "Checking"};

// Each kind's fields, once, for every use: `f` is a json::Fields (reading), a WriteSink
// or a DebugSink, and the order of the calls is the order on the wire and in the text form.
// The two optional flavours differ only in the array form, where an optional field must
// stand and a defaulted one may be left off the end.
template <class F, class M>
void describe(F& f, M& m) {
  using U = std::remove_const_t<M>;
  // U is the type without const, so one chain serves both reading, which fills a mutable message,
  // and writing, which visits a const one.
  if constexpr (std::is_same_v<U, MsgOffer>) {
    f.name("variant Msg::Offer");
    f.required("file_id", m.file_id);
    f.required("name", m.name);
    f.optional("size", m.size);
    f.required("block", m.block);
    f.required("synthetic", m.synthetic);
    // An array may stop before any field from here on: ["offer",0,"a",5,1024,false] leaves mode
    // and mtime empty, resume true, tree false and index_len 0. Position alone identifies a field
    // there, so a new one goes at the end.
    f.defaulted("mode", m.mode, std::nullopt);
    f.defaulted("mtime", m.mtime, std::nullopt);
    f.defaulted("resume", m.resume, true);
    f.defaulted("tree", m.tree, false);
    f.defaulted("index_len", m.index_len, uint64_t{0});
  } else if constexpr (std::is_same_v<U, MsgAccept>) {
    f.name("variant Msg::Accept");
    f.required("file_id", m.file_id);
    f.required("max_data", m.max_data);
    f.defaulted("have", m.have, PairList{});
  } else if constexpr (std::is_same_v<U, MsgReject>) {
    f.name("variant Msg::Reject");
    f.required("reason", m.reason);
  } else if constexpr (std::is_same_v<U, MsgEof>) {
    f.name("variant Msg::Eof");
    f.required("blocks", m.blocks);
    f.required("bytes", m.bytes);
  } else if constexpr (std::is_same_v<U, MsgHash>) {
    f.name("variant Msg::Hash");
    f.required("bytes", m.bytes);
    f.required("blake3", m.blake3);
  } else if constexpr (std::is_same_v<U, MsgDone>) {
    f.name("variant Msg::Done");
    f.required("bytes", m.bytes);
    f.optional("blake3", m.blake3);
    f.defaulted("committed", m.committed, false);
    f.defaulted("rcvbuf_drops", m.rcvbuf_drops, uint64_t{0});
    f.defaulted("cpu_s", m.cpu_s, 0.0);
    f.defaulted("stalls", m.stalls, uint64_t{0});
    f.defaulted("stall_ms", m.stall_ms, 0.0);
  } else if constexpr (std::is_same_v<U, MsgClose>) {
    f.name("variant Msg::Close");
    f.required("ok", m.ok);
    f.optional("reason", m.reason);
    f.defaulted("verified", m.verified, false);
  } else if constexpr (std::is_same_v<U, MsgError>) {
    f.name("variant Msg::Error");
    f.required("msg", m.msg);
  } else if constexpr (std::is_same_v<U, MsgPace>) {
    f.name("variant Msg::Pace");
    f.required("bps", m.bps);
  } else if constexpr (std::is_same_v<U, MsgWait>) {
    f.name("variant Msg::Wait");
    f.required("reason", m.reason);
    f.required("ahead", m.ahead);
  } else if constexpr (std::is_same_v<U, MsgUntil>) {
    f.name("variant Msg::Until");
    f.required("file_id", m.file_id);
    f.required("block", m.block);
  } else {
    // The last branch takes whatever is left; the assert makes a kind without its own branch fail
    // to compile instead of passing as checking.
    static_assert(std::is_same_v<U, MsgChecking>);
    f.name("variant Msg::Checking");
    f.required("done", m.done);
  }
}

// Writes every field as "key":value into the open object.
struct WriteSink {
  json::Writer& w;
  void name(std::string_view) {}
  template <class T>
  void required(std::string_view key, const T& v) {
    w.field(key, v);
  }
  template <class T>
  void optional(std::string_view key, const T& v) {
    w.field(key, v);
  }
  template <class T, class D>
  void defaulted(std::string_view key, const T& v, D&&) {
    // The default is ignored: a field is written even when it equals it.
    w.field(key, v);
  }
};

// Writes the fields as Rust's Debug shows a struct variant: ` key: value` joined by commas.
struct DebugSink {
  std::string& out;
  // True until a field is written: the first follows the caller's brace with a blank, later ones
  // need a comma too.
  bool first = true;

  void name(std::string_view) {}
  template <class T>
  void required(std::string_view key, const T& v) {
    out += first ? " " : ", ";
    first = false;
    out += key;
    out += ": ";
    put(v);
  }
  template <class T>
  void optional(std::string_view key, const T& v) {
    required(key, v);
  }
  template <class T, class D>
  void defaulted(std::string_view key, const T& v, D&&) {
    required(key, v);
  }

  void put(bool v) { out += v ? "true" : "false"; }
  void put(uint32_t v) { out += std::to_string(v); }
  void put(uint64_t v) { out += std::to_string(v); }
  void put(int64_t v) { out += std::to_string(v); }
  void put(double v) { out += json::f64_debug_text(v); }
  void put(const std::string& v) { json::append_debug_quoted(out, v); }
  // The inner value goes through the overloads again, so a held string is quoted inside Some(...).
  template <class T>
  void put(const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    put(*v);
    out += ')';
  }
  // {{0, 3}, {8, 9}} gives [(0, 3), (8, 9)].
  void put(const PairList& v) {
    out += '[';
    for (size_t k = 0; k < v.size(); ++k) {
      if (k > 0) out += ", ";
      out += '(' + std::to_string(v[k].first) + ", " + std::to_string(v[k].second) + ')';
    }
    out += ']';
  }
};

template <size_t I>
Result<Msg> decode_kind(const json::Value& content) {
  std::variant_alternative_t<I, Msg> m;
  // `describe` comes first and tells `f` which members of `m` to fill; the buffered values reach
  // them in fields_from_value.
  json::Fields f(json::Fields::Mode::Read);
  describe(f, m);
  TL_TRY(json::fields_from_value(content, f));
  return Msg(std::in_place_index<I>, std::move(m));
}

// Gives one function pointer per alternative, so that an index known only at run time selects a
// type fixed at compile time.
template <size_t... I>
constexpr auto make_decoders(std::index_sequence<I...>) {
  return std::array<Result<Msg> (*)(const json::Value&), sizeof...(I)>{&decode_kind<I>...};
}

constexpr auto kDecoders = make_decoders(std::make_index_sequence<std::variant_size_v<Msg>>());

// Reads the tagged object (or the array form) into the kind and its fields held as read;
// every failure here has a place in the text.
Status read_tagged(json::Parser& p, size_t& kind, json::Value& content) {
  TL_ASSIGN(const char open, p.begin_container("internally tagged enum Msg"));
  if (open == '[') {
    json::Value::Array items;
    // The lambda catches the outcome, since a TL_TRY directly in read_tagged would return before
    // end_seq has received it.
    Status visited = [&]() -> Status {
      bool first = true;
      TL_ASSIGN(bool more, p.next_element(first));
      if (!more) return json::data_error("missing field `t`");
      // In the array form the tag must come first; the elements after it are kept in order and
      // matched to fields by position later.
      TL_TRY(p.read_identifier(kind, kMsgKindNames));
      for (;;) {
        TL_ASSIGN(more, p.next_element(first));
        if (!more) return {};
        TL_TRY(p.parse_value(items.emplace_back()));
      }
    }();
    TL_TRY(p.end_seq(std::move(visited)));
    content = json::Value(std::move(items));
    return {};
  }
  json::Value::Object members;
  Status visited = [&]() -> Status {
    bool have_tag = false;
    std::string_view key;
    for (bool first = true;;) {
      TL_ASSIGN(const bool more, p.next_key(first, key));
      if (!more) break;
      // In an object the tag may stand anywhere, so the other members are buffered until the kind
      // is known. Only a repeated tag is refused here.
      if (key == "t") {
        if (have_tag) return json::data_error("duplicate field `t`");
        have_tag = true;
        TL_TRY(p.colon());
        TL_TRY(p.read_identifier(kind, kMsgKindNames));
        continue;
      }
      json::Member& m = members.emplace_back();
      // `key` is a view that next_key sets anew each round, so the member takes its own copy.
      m.key.assign(key);
      TL_TRY(p.colon());
      TL_TRY(p.parse_value(m.value));
    }
    // Absence of the tag can be told only once all keys have been seen.
    if (!have_tag) return json::data_error("missing field `t`");
    return {};
  }();
  TL_TRY(p.end_map(std::move(visited)));
  content = json::Value(std::move(members));
  return {};
}

}  // namespace

std::string msg_serialize(const Msg& msg) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // The tag is written ahead of the fields, as in {"t":"reject","reason":"no room"}.
  w.field("t", kMsgKindNames[msg.index()]);
  std::visit(
      [&](const auto& m) {
        WriteSink sink{w};
        describe(sink, m);
      },
      msg);
  w.end_object();
  return out;
}

Result<Msg> msg_deserialize(std::string_view json) {
  json::Parser p(json);
  size_t kind = 0;
  json::Value content;
  // On success `kind` is the position of the tag in kMsgKindNames and so a valid index into
  // kDecoders; an unknown tag has already failed here.
  TL_TRY(read_tagged(p, kind, content));
  // The fields are checked before the end of the text, as the buffered reading of an
  // internally tagged enum does: their failures carry no place.
  TL_ASSIGN(Msg msg, kDecoders[kind](content));
  // Being last, this check yields to field failures: {"t":"eof"} x is reported for its missing
  // fields, not for the trailing text.
  TL_TRY(p.end());
  return msg;
}

Result<std::optional<Msg>> msg_from_json(std::string_view json) {
  Result<Msg> msg = msg_deserialize(json);
  if (msg.ok()) return std::optional<Msg>(std::move(msg).value());
  // A message of a kind this program does not know still reads as a tag alone.
  std::string tag;
  // This second pass runs only after a strict failure and reads nothing but the tag, to tell an
  // unknown kind from a broken message.
  const Status read = json::read_record(json, [&](json::Fields& f) {
    f.name("Tag");
    f.required("t", tag);
  });
  // {"t":"later"} gives nullopt, while {"t":"eof"} names a known kind and stays an error. Text
  // that cannot be read as a record stays an error too.
  if (read.ok() && std::find(std::begin(kMsgKindNames), std::end(kMsgKindNames), tag) == std::end(kMsgKindNames)) {
    return std::optional<Msg>();
  }
  // The caller gets the strict reader's failure, not that of the tag pass.
  return std::move(msg).error();
}

// A MsgEof of 2 blocks and 2048 bytes gives: Eof { blocks: 2, bytes: 2048 }.
std::string msg_debug_fmt(const Msg& msg) {
  std::string out(kVariantNames[msg.index()]);
  out += " {";
  std::visit(
      [&](const auto& m) {
        DebugSink sink{out};
        describe(sink, m);
      },
      msg);
  out += " }";
  return out;
}

}  // namespace tarlume
