// Wire rules of the message schema that the two deliverables rely on.
#include "protocol/vexa_message.pb.h"

#include <gtest/gtest.h>

#include <string>

using namespace vexa;

namespace {

// Turns each int into one byte by truncation to char, so the expected wire bytes below can be
// written as hex values; bytes({0x20, 0x00}) is a two-byte string.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// ret_code is unsigned, so -109 is stored as 0xFFFFFF93 and its varint takes five 7-bit groups
// (0x93 0xff 0xff 0xff 0x0f) after the tag 0x20. A signed int32 field would sign-extend a negative
// to ten bytes. Casting the parsed value back to int32 restores -109.
TEST(VexaMessageSchema, RetCodeTravelsAsFiveByteUnsignedVarint) {
    VexaMsgRspBase response;
    response.set_ret_code(static_cast<uint32_t>(-109));
    EXPECT_EQ(bytes({0x20, 0x93, 0xff, 0xff, 0xff, 0x0f}), response.SerializeAsString());
    VexaMsgRspBase back;
    ASSERT_TRUE(back.ParseFromString(response.SerializeAsString()));
    EXPECT_EQ(-109, static_cast<int32_t>(back.ret_code()));

    // Zero is present on the wire once set.
    response.set_ret_code(0);
    EXPECT_EQ(bytes({0x20, 0x00}), response.SerializeAsString());
}

// The register request's req_seq_no of 0 still costs two bytes (tag 0x10, value 0x00), so a
// receiver can tell a sent zero from no sequence number through has_req_seq_no.
TEST(VexaMessageSchema, RegisterRequestCarriesSequenceZeroOnTheWire) {
    VexaMsgReqBase request;
    request.set_req_seq_no(0);
    EXPECT_EQ(bytes({0x10, 0x00}), request.SerializeAsString());
}

// The bytes hold only req_seq_no = 5. The base is absent, yet base() hands back a default member
// whose msg_type reads as VEXA_MESSAGE_REGISTER_REQ and client_id as 0, so a reader that
// dispatches without checking has_base sees a register from client 0.
TEST(VexaMessageSchema, EnvelopeWithoutBaseReadsAsRegisterFromClientZero) {
    VexaMsgReqBase request;
    ASSERT_TRUE(request.ParseFromString(bytes({0x10, 0x05})));
    EXPECT_FALSE(request.has_base());
    EXPECT_EQ(VEXA_MESSAGE_REGISTER_REQ, request.base().msg_type());
    EXPECT_EQ(0u, request.base().client_id());
    // A missing member reads as an empty one.
    EXPECT_EQ(0u, request.create_graph().graph_data_size());
    EXPECT_TRUE(request.create_graph().graph_name().empty());
}

// Each case puts a msg_type number (tag 0x08) that the enum does not list; -1 is sign-extended to
// a ten-byte varint.
TEST(VexaMessageSchema, UnknownEnumNumbersAreKeptAsUnknownFields) {
    struct Case {
        std::string wire;
    } cases[] = {
        {bytes({0x08, 23})},                                                          // msg_type 23
        {bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},  // msg_type -1
    };
    for (const Case& c : cases) {
        VexaMsgBase base;
        ASSERT_TRUE(base.ParseFromString(c.wire));
        // Parsing still succeeds, but has_msg_type stays false and the getter falls back to its
        // default. The number is kept among unknown fields, so serializing again gives back the
        // exact input bytes.
        EXPECT_FALSE(base.has_msg_type());
        EXPECT_EQ(VEXA_MESSAGE_REGISTER_REQ, base.msg_type());
        EXPECT_EQ(c.wire, base.SerializeAsString());
    }
}

// aux_type travels under tag 0x10. 0, 1, 2, 4 and 7 read back as set values; 3, 5, 6 and 8 parse
// without error but leave the field unset and reading as AUX_INFO_NONE.
TEST(VexaMessageSchema, AuxTypeAcceptsOnlyListedValues) {
    for (int value : {0, 1, 2, 4, 7}) {
        VexaBufferMsg buffer;
        ASSERT_TRUE(buffer.ParseFromString(bytes({0x10, value})));
        EXPECT_EQ(value, static_cast<int>(buffer.aux_type()));
        EXPECT_TRUE(buffer.has_aux_type());
    }
    for (int value : {3, 5, 6, 8}) {
        VexaBufferMsg buffer;
        ASSERT_TRUE(buffer.ParseFromString(bytes({0x10, value})));
        EXPECT_FALSE(buffer.has_aux_type());
        EXPECT_EQ(VexaBufferMsg::AUX_INFO_NONE, buffer.aux_type());
    }
    EXPECT_TRUE(VexaBufferMsg_MemType_IsValid(2));
    EXPECT_FALSE(VexaBufferMsg_MemType_IsValid(3));
    EXPECT_EQ("AUX_ALL_INFO", VexaBufferMsg_AuxInfoType_Name(VexaBufferMsg::AUX_ALL_INFO));
    EXPECT_EQ("ION_BUFFER", VexaBufferMsg_MemType_Name(VexaBufferMsg::ION_BUFFER));
    // 22 is the highest number checked as valid and 23 is refused, matching the unknown-number
    // case above.
    EXPECT_TRUE(VexaMsgType_IsValid(22));
    EXPECT_FALSE(VexaMsgType_IsValid(23));
    VexaMsgType type;
    EXPECT_TRUE(VexaMsgType_Parse("VEXA_MESSAGE_TASK_DONE_MSG", &type));
    EXPECT_EQ(10, type);
    EXPECT_FALSE(VexaMsgType_Parse("VEXA_MESSAGE_NOTHING", &type));
    // A number that is no value has no name.
    EXPECT_EQ("", VexaMsgType_Name(23));
    EXPECT_EQ("", VexaBufferMsg_AuxInfoType_Name(3));
    EXPECT_EQ("", VexaBufferMsg_MemType_Name(3));
}

// device_group_id is written unpacked: -1 cast to uint32 gives the five-byte varint 0xff 0xff 0xff
// 0xff 0x0f, and the second element repeats the two-byte tag.
TEST(VexaMessageSchema, DeviceGroupIdIsUnpackedAndOtherListsPacked) {
    VexaMsgRspQueryStatus status;
    status.add_device_group_id(static_cast<uint32_t>(-1));
    status.add_device_group_id(3);
    // Field 44, varint, one tag per element.
    EXPECT_EQ(bytes({0xe0, 0x02, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0, 0x02, 0x03}), status.SerializeAsString());

    // device_id is packed: one tag 0x42, a length of 2, then the values 1 and 2.
    VexaMsgRspQueryStatus packed;
    packed.add_device_id(1);
    packed.add_device_id(2);
    EXPECT_EQ(bytes({0x42, 0x02, 0x01, 0x02}), packed.SerializeAsString());

    // Readers accept the other form of each.
    VexaMsgRspQueryStatus back;
    // Here field 44 arrives packed (tag 0xe2 0x02, length 2, values 5 and 6) and device_id
    // unpacked (tag 0x40, value 7). Protobuf parsers take either form for repeated numeric fields.
    ASSERT_TRUE(back.ParseFromString(bytes({0xe2, 0x02, 0x02, 0x05, 0x06, 0x40, 0x07})));
    ASSERT_EQ(2, back.device_group_id_size());
    EXPECT_EQ(6u, back.device_group_id(1));
    ASSERT_EQ(1, back.device_id_size());
    EXPECT_EQ(7u, back.device_id(0));
}

// The task-done member keeps its own signed ret_code, so -118 reads back as is. The envelope's
// client_id, req_seq_no and ret_code stay unset, so a reader must take the result from task_done.
TEST(VexaMessageSchema, TaskDoneCarriesOnlyTypeInItsEnvelope) {
    VexaMsgRspBase done;
    done.mutable_base()->set_msg_type(VEXA_MESSAGE_TASK_DONE_MSG);
    done.mutable_task_done()->set_ret_code(-118);
    VexaMsgRspBase back;
    ASSERT_TRUE(back.ParseFromString(done.SerializeAsString()));
    EXPECT_FALSE(back.base().has_client_id());
    EXPECT_FALSE(back.has_req_seq_no());
    EXPECT_FALSE(back.has_ret_code());
    EXPECT_EQ(VexaMsgRspBase::kTaskDone, back.msg_case());
    EXPECT_EQ(-118, back.task_done().ret_code());
}

// Parsing two serialized messages back to back merges them. For the oneof, the member read last
// replaces the earlier one; for the map, a later entry with the same key overwrites the value,
// here 1 with 2.
TEST(VexaMessageSchema, OneofAndMapKeepTheLastEntryRead) {
    VexaMsgReqBase first;
    first.mutable_cancel_task()->set_task_id(1);
    VexaMsgReqBase second;
    second.mutable_destroy_graph()->set_graph_id(2);
    VexaMsgReqBase both;
    ASSERT_TRUE(both.ParseFromString(first.SerializeAsString() + second.SerializeAsString()));
    EXPECT_EQ(VexaMsgReqBase::kDestroyGraph, both.msg_case());

    VexaMsgReqGroupDevice a;
    (*a.mutable_graph_tag_map())["k"] = 1;
    VexaMsgReqGroupDevice b;
    (*b.mutable_graph_tag_map())["k"] = 2;
    VexaMsgReqGroupDevice merged;
    ASSERT_TRUE(merged.ParseFromString(a.SerializeAsString() + b.SerializeAsString()));
    EXPECT_EQ(2u, merged.graph_tag_map().at("k"));
}

TEST(VexaMessageSchema, SnapshotMemoryIsAbsentUntilSet) {
    InfoPackage package;
    package.add_devices()->add_current_figure(90.5f);
    InfoPackage back;
    ASSERT_TRUE(back.ParseFromString(package.SerializeAsString()));
    EXPECT_FALSE(back.has_memory());
    EXPECT_FLOAT_EQ(90.5f, back.devices(0).current_figure(0));
}

}  // namespace
