// The methods of `VolumeNativeClient`, in the order of its method table.
#include "py/client.h"

namespace zorbe::volume::py {

PyMethodDef volume_client_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zorbe::volume::py
