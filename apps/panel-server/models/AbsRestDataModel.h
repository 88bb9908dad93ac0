#pragma once

#include <string>
#include <utility>

// The JSON form is built inside the template, so its users need the whole JSON library.
#include <nlohmann/json.hpp>

#include "apps/panel-server/models/AbsResultModel.h"
#include "foundation/util/JsonValue.h"

namespace qim::panel {

// A value carried both as JSON and in another form: the stored In value, its Out form (the one handed to
// ChirpStack), a text form and that text parsed as JSON.
template <typename In, typename Out>
class AbsRestDataModel : public AbsResultModel {
public:
    AbsRestDataModel() = default;
    explicit AbsRestDataModel(In data) : data_(std::move(data)) {}

    // A copy of ToJsonValue's structure.
    nlohmann::json ToJson() const override { return ToJsonValue().json(); }
    virtual const In& getData() const { return data_; }
    virtual void setData(const In& data) { data_ = data; }
    virtual Out ToOutData() const = 0;
    virtual std::string ToText() const = 0;
    virtual foundation::JsonValue ToJsonValue() const = 0;

protected:
    In data_{};
};

}  // namespace qim::panel
