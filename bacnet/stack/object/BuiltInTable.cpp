#include "bacnet/stack/object/Device.h"
#include "bacnet/stack/object/ObjectTable.h"

namespace bacnet {

std::vector<object_functions_t> Device_Built_In_Table() {
    object_functions_t device;
    device.Object_Type = OBJECT_DEVICE;
    device.Object_Count = Device_Count;
    device.Object_Index_To_Instance = Device_Index_To_Instance;
    device.Object_Valid_Instance = Device_Valid_Object_Instance_Number;
    device.Object_Name = Device_Object_Name;
    device.Object_Read_Property = Device_Read_Property_Local;
    device.Object_Write_Property = Device_Write_Property_Local;
    device.Object_RPM_List = Device_Property_Lists;
    object_functions_t end;
    end.Object_Type = static_cast<BACNET_OBJECT_TYPE>(MAX_OBJECT_TYPE);
    return {device, end};
}

void value_objects_reset() {}

}  // namespace bacnet
