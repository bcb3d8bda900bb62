#include "gateway/checkpoint_clearing.hpp"

#include "checkpoint/checkpoint_file_store.hpp"
#include "gateway/checkpoint_core.hpp"
#include "gateway/envelope.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace palvorin::driver {

using nlohmann::json;

// Who saved the stored checkpoint, as a job off the loop found it (the
// document stays there); empty for a checkpoint of an earlier form or none.
struct CheckpointClearing::Found {
    std::string saved_by;
    std::string load_failure;
};

void CheckpointClearing::clear(std::uint64_t connection) {
    core_.host.run_off_loop(connection, [this, connection, make = core_.store_maker()]() -> BackgroundWork::Apply {
        auto found = std::make_shared<Found>();
        try {
            // The document itself is let go here, off the loop.
            const json checkpoint = make().load();
            found->saved_by = saved_by(checkpoint);
        } catch (const std::exception& failure) {
            found->load_failure = failure.what();
        }
        return [this, connection, found] {
            try {
                clear_found(connection, *found);
            } catch (const std::exception& failure) {
                const ActionSpec& row = spec("clearCheckpoint");
                core_.host.send_to(connection, error_response(row.type, row.error_code, failure.what()));
            }
        };
    });
}

void CheckpointClearing::clear_found(std::uint64_t connection, const Found& found) {
    core_.require_registered_user(connection);
    if (core_.busy()) throw std::logic_error(kCheckpointAlreadyActive);
    if (!found.load_failure.empty()) throw std::runtime_error(found.load_failure);
    if (!found.saved_by.empty() && found.saved_by != core_.host.user_of(connection)) {
        throw std::logic_error(kCheckpointOfAnotherUser);
    }
    // Decided: from here on the checkpoint is gone. A pending recovery of
    // it would resume nothing, and a restore or recovery that read it
    // meanwhile finds nothing.
    core_.drop_resumes();
    ++core_.checkpoint_changes;
    core_.host.run_off_loop(connection, [this, connection, make = core_.store_maker()]() -> BackgroundWork::Apply {
        std::string failure;
        try {
            make().clear();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        return [this, connection, failure] {
            const ActionSpec& row = spec("clearCheckpoint");
            core_.host.send_to(connection, failure.empty()
                                               ? response(kStatusSuccess, row.type, row.success_code, nullptr)
                                               : error_response(row.type, row.error_code, failure));
        };
    });
}

}  // namespace palvorin::driver
