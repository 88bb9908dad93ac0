// calib-tool: asks the board's calibration trusted application, in the secure world, to do its work,
// once. No arguments; nothing printed on success; any failure ends the program with status 1 and one
// line on standard error.
#include <err.h>
#include <tee_client_api.h>

#include <cstring>

namespace {

// ee4e317c-568b-485f-b0b3-d492426c4796
constexpr TEEC_UUID kCalibrationApp = {
    0xee4e317c, 0x568b, 0x485f, {0xb0, 0xb3, 0xd4, 0x92, 0x42, 0x6c, 0x47, 0x96}};
constexpr uint32_t kCalibrateCommand = 0;

}  // namespace

int main() {
    TEEC_Context context;
    TEEC_Session session;
    TEEC_Operation operation;
    uint32_t origin = 0;

    TEEC_Result result = TEEC_InitializeContext(nullptr, &context);
    if (result != TEEC_SUCCESS) {
        errx(1, "TEEC_InitializeContext failed with code 0x%x", result);
    }
    result =
        TEEC_OpenSession(&context, &session, &kCalibrationApp, TEEC_LOGIN_PUBLIC, nullptr, nullptr, &origin);
    if (result != TEEC_SUCCESS) {
        // The session and context are released by the driver when the process ends.
        errx(1, "TEEC_Opensession failed with code 0x%x origin 0x%x", result, origin);
    }
    std::memset(&operation, 0, sizeof(operation));
    operation.paramTypes = TEEC_PARAM_TYPES(TEEC_NONE, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    result = TEEC_InvokeCommand(&session, kCalibrateCommand, &operation, &origin);
    if (result != TEEC_SUCCESS) {
        errx(1, "TEEC_InvokeCommand failed with code 0x%x origin 0x%x", result, origin);
    }
    TEEC_CloseSession(&session);
    TEEC_FinalizeContext(&context);
    return 0;
}
