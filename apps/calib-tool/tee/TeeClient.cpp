// The TEE Client API over the Linux TEE driver's ioctls (linux/tee.h).
#include <fcntl.h>
#include <linux/tee.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "apps/calib-tool/tee/tee_client_api.h"
#include "foundation/base/FsRoot.h"

namespace {

// Opens the TEE driver's device, starts a session with a trusted application, sends it commands
// and closes session and device again, in that order. The context holds the open descriptor and
// the session keeps a pointer to the context, which has to stay in place until the session is
// closed. Opening a session and invoking a command both fill a Block through ToDriver(), hand it
// to the driver and, on success, copy results back through FromDriver(). Failures come back as
// result codes.
constexpr const char* kDefaultDevice = "/dev/tee0";

void SetOrigin(uint32_t* origin, uint32_t value) {
    if (origin != nullptr) {
        *origin = value;
    }
}

// The identifier in the driver's byte order: the three numeric fields big-endian, then the bytes.
void PutUuid(const TEEC_UUID& uuid, __u8 out[TEE_IOCTL_UUID_LEN]) {
    // A timeLow of 0xee4e317c goes out as ee, 4e, 31, 7c, whatever the byte order of the
    // processor.
    out[0] = static_cast<__u8>(uuid.timeLow >> 24);
    out[1] = static_cast<__u8>(uuid.timeLow >> 16);
    out[2] = static_cast<__u8>(uuid.timeLow >> 8);
    out[3] = static_cast<__u8>(uuid.timeLow);
    out[4] = static_cast<__u8>(uuid.timeMid >> 8);
    out[5] = static_cast<__u8>(uuid.timeMid);
    out[6] = static_cast<__u8>(uuid.timeHiAndVersion >> 8);
    out[7] = static_cast<__u8>(uuid.timeHiAndVersion);
    std::memcpy(out + 8, uuid.clockSeqAndNode, 8);
}

// The operation's parameters as the driver takes them; false for a kind this layer does not carry.
bool ToDriver(const TEEC_Operation* operation, tee_ioctl_param* params) {
    for (int i = 0; i < TEEC_CONFIG_PAYLOAD_REF_COUNT; ++i) {
        // Cleared first, so that fields not set below reach the driver as zero. A null operation
        // counts as parameters of kind NONE throughout.
        params[i] = tee_ioctl_param{};
        const uint32_t type =
            operation == nullptr ? TEEC_NONE : TEEC_PARAM_TYPE_GET(operation->paramTypes, i);
        switch (type) {
            case TEEC_NONE:
                params[i].attr = TEE_IOCTL_PARAM_ATTR_TYPE_NONE;
                break;
            case TEEC_VALUE_INPUT:
            case TEEC_VALUE_OUTPUT:
            case TEEC_VALUE_INOUT:
                params[i].attr = type;  // the driver's value kinds carry the same numbers
                params[i].a = operation->params[i].value.a;
                params[i].b = operation->params[i].value.b;
                break;
            default:
                return false;
        }
    }
    return true;
}

void FromDriver(TEEC_Operation* operation, const tee_ioctl_param* params) {
    if (operation == nullptr) {
        return;
    }
    for (int i = 0; i < TEEC_CONFIG_PAYLOAD_REF_COUNT; ++i) {
        const uint32_t type = TEEC_PARAM_TYPE_GET(operation->paramTypes, i);
        // Input values stay as the caller set them. Outputs are cut from the driver's 64-bit
        // fields to 32 bits.
        if (type == TEEC_VALUE_OUTPUT || type == TEEC_VALUE_INOUT) {
            operation->params[i].value.a = static_cast<uint32_t>(params[i].a);
            operation->params[i].value.b = static_cast<uint32_t>(params[i].b);
        }
    }
}

// One argument block: the fixed part, then the four parameters that its flexible array stands for.
template <typename Arg>
class Block {
public:
    // The parameters begin where Arg ends and are cleared separately, as Arg{} does not reach
    // them. arg refers into the block's own storage_, so a block is used where it was made.
    Block() : arg(*new (storage_) Arg{}) { std::memset(params(), 0, kParamsSize); }
    tee_ioctl_param* params() { return reinterpret_cast<tee_ioctl_param*>(storage_ + sizeof(Arg)); }

    // The length covers the fixed part and all the parameters, so it has to agree with the
    // num_params that the callers set. A call interrupted by a signal is made again with the same
    // block. A return of 0 speaks only for the ioctl; the result of the request itself is in
    // arg.ret.
    int call(int fd, unsigned long request) {
        tee_ioctl_buf_data data{};
        data.buf_ptr = reinterpret_cast<__u64>(storage_);
        data.buf_len = sizeof(storage_);
        int rc;
        do {
            rc = ::ioctl(fd, request, &data);
        } while (rc < 0 && errno == EINTR);
        return rc;
    }

    Arg& arg;

private:
    static constexpr std::size_t kParamsSize = TEEC_CONFIG_PAYLOAD_REF_COUNT * sizeof(tee_ioctl_param);
    alignas(8) unsigned char storage_[sizeof(Arg) + kParamsSize];
};

}  // namespace

extern "C" {

TEEC_Result TEEC_InitializeContext(const char* name, TEEC_Context* context) {
    if (context == nullptr) {
        return TEEC_ERROR_BAD_PARAMETERS;
    }
    // Set before anything else can fail, so that TEEC_FinalizeContext() does nothing on a context
    // that was not opened.
    context->fd = -1;
    const std::string path = qim::foundation::FsRoot::Under(name != nullptr ? name : kDefaultDevice);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT || errno == ENXIO || errno == ENODEV ? TEEC_ERROR_ITEM_NOT_FOUND
                                                                    : TEEC_ERROR_ACCESS_DENIED;
    }
    tee_ioctl_version_data version{};
    // A driver that does not offer the GlobalPlatform interface is refused and its device closed;
    // context->fd is still -1 then.
    if (::ioctl(fd, TEE_IOC_VERSION, &version) != 0 || (version.gen_caps & TEE_GEN_CAP_GP) == 0) {
        ::close(fd);
        return TEEC_ERROR_NOT_SUPPORTED;
    }
    context->fd = fd;
    return TEEC_SUCCESS;
}

void TEEC_FinalizeContext(TEEC_Context* context) {
    if (context != nullptr && context->fd >= 0) {
        ::close(context->fd);
        context->fd = -1;
    }
}

TEEC_Result TEEC_OpenSession(TEEC_Context* context, TEEC_Session* session, const TEEC_UUID* destination,
                             uint32_t connectionMethod, const void* connectionData, TEEC_Operation* operation,
                             uint32_t* returnOrigin) {
    // The origin is this layer until the driver is asked. A failed ioctl changes it to COMMS, an
    // answered one to the origin that the driver reports.
    SetOrigin(returnOrigin, TEEC_ORIGIN_API);
    if (context == nullptr || context->fd < 0 || session == nullptr || destination == nullptr) {
        return TEEC_ERROR_BAD_PARAMETERS;
    }
    // Logins other than public need connection data this layer does not send.
    if (connectionMethod != TEEC_LOGIN_PUBLIC || connectionData != nullptr) {
        return TEEC_ERROR_NOT_SUPPORTED;
    }
    Block<tee_ioctl_open_session_arg> block;
    PutUuid(*destination, block.arg.uuid);
    block.arg.clnt_login = TEE_IOCTL_LOGIN_PUBLIC;
    block.arg.num_params = TEEC_CONFIG_PAYLOAD_REF_COUNT;
    if (!ToDriver(operation, block.params())) {
        return TEEC_ERROR_NOT_SUPPORTED;
    }
    if (block.call(context->fd, TEE_IOC_OPEN_SESSION) != 0) {
        SetOrigin(returnOrigin, TEEC_ORIGIN_COMMS);
        return TEEC_ERROR_COMMUNICATION;
    }
    SetOrigin(returnOrigin, block.arg.ret_origin);
    // On a refusal neither the operation nor the session is written to, so the session may be used
    // only after TEEC_SUCCESS.
    if (block.arg.ret != TEEC_SUCCESS) {
        return block.arg.ret;
    }
    FromDriver(operation, block.params());
    session->ctx = context;
    session->session_id = block.arg.session;
    return TEEC_SUCCESS;
}

void TEEC_CloseSession(TEEC_Session* session) {
    if (session == nullptr || session->ctx == nullptr || session->ctx->fd < 0) {
        return;
    }
    tee_ioctl_close_session_arg arg{};
    arg.session = session->session_id;
    ::ioctl(session->ctx->fd, TEE_IOC_CLOSE_SESSION, &arg);
    // With ctx null, a second close does nothing and a later command gets
    // TEEC_ERROR_BAD_PARAMETERS.
    session->ctx = nullptr;
}

TEEC_Result TEEC_InvokeCommand(TEEC_Session* session, uint32_t commandID, TEEC_Operation* operation,
                               uint32_t* returnOrigin) {
    SetOrigin(returnOrigin, TEEC_ORIGIN_API);
    if (session == nullptr || session->ctx == nullptr || session->ctx->fd < 0) {
        return TEEC_ERROR_BAD_PARAMETERS;
    }
    Block<tee_ioctl_invoke_arg> block;
    block.arg.func = commandID;
    block.arg.session = session->session_id;
    block.arg.num_params = TEEC_CONFIG_PAYLOAD_REF_COUNT;
    if (!ToDriver(operation, block.params())) {
        return TEEC_ERROR_NOT_SUPPORTED;
    }
    if (block.call(session->ctx->fd, TEE_IOC_INVOKE) != 0) {
        SetOrigin(returnOrigin, TEEC_ORIGIN_COMMS);
        return TEEC_ERROR_COMMUNICATION;
    }
    SetOrigin(returnOrigin, block.arg.ret_origin);
    // Any other result is returned as it came, and the caller's operation keeps the values it had.
    if (block.arg.ret == TEEC_SUCCESS) {
        FromDriver(operation, block.params());
    }
    return block.arg.ret;
}

}  // extern "C"
