#include "gateway/checkpoint_queries.hpp"

#include "checkpoint/checkpoint_file_store.hpp"
#include "gateway/checkpoint_core.hpp"
#include "gateway/checkpoint_file_reads.hpp"
#include "gateway/envelope.hpp"
#include "session/machine_controller.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

namespace palvorin::driver {

namespace {

using nlohmann::json;

// "checkCheckpoint"'s answer but for "hasCheckpoint", from the checkpoint as
// read: made off the loop, where the document is let go.
struct CheckAnswer {
    json data;
    // The checkpoint exists and its files are valid.
    bool usable = false;
};

CheckAnswer check_answer(const ReadCheckpoint& read) {
    CheckAnswer answer;
    json& data = answer.data = json{{"hasCheckpoint", false}};
    if (!read.load_failure.empty()) {
        // A file that cannot be read is a checkpoint that cannot be used.
        data["filesValid"] = false;
        data["unavailableReason"] = read.load_failure;
        return answer;
    }
    const json& checkpoint = *read.checkpoint;
    if (checkpoint.is_null()) return answer;
    answer.usable = read.files_failure.empty();
    if (!answer.usable) data["unavailableReason"] = read.files_failure;
    data["filesValid"] = answer.usable;
    for (const char* member : {"completedLine", "resumeLine", "totalPreparedLines"}) {
        if (checkpoint.contains(member)) data[member] = checkpoint.at(member);
    }
    const auto original = checkpoint.find("originalFileName");
    if (original != checkpoint.end() && original->is_string()) {
        data["fileName"] = file_name_of(original->get<std::string>());
    }
    const std::string type = active_file_type(checkpoint);
    data["fileType"] = type;
    data["activeFileType"] = type;
    json types = json::array();
    const auto records = checkpoint.find("recoveryFiles");
    if (records != checkpoint.end() && records->is_array()) {
        for (const json& record : *records) {
            if (record.is_object() && record.contains("fileType")) types.push_back(record.at("fileType"));
        }
    }
    data["availableFileTypes"] = std::move(types);
    return answer;
}

}  // namespace

void CheckpointQueries::check(std::uint64_t connection) {
    // The files are read and checked off the loop; the machine's part
    // of the answer is taken when it is sent.
    core_.host.run_off_loop(connection, [this, connection, make = core_.store_maker()]() -> BackgroundWork::Apply {
        ReadCheckpoint read;
        read_checkpoint(make(), read);
        auto answer = std::make_shared<CheckAnswer>(check_answer(read));
        return [this, connection, answer] {
            const MachineSnapshot& snapshot = core_.machine.snapshot();
            answer->data["hasCheckpoint"] = answer->usable && !core_.busy() && core_.machine.connected() &&
                                            snapshot.status && snapshot.status->state == "Idle";
            const ActionSpec& row = spec("checkCheckpoint");
            core_.host.send_to(connection,
                               response(kStatusSuccess, row.type, row.success_code, std::move(answer->data)));
        };
    });
}

}  // namespace palvorin::driver
