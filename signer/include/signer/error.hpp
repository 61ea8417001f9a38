#pragma once
// SignerError and Rejection, as the signer's own code names them. The type is
// defined with the channel validator, which raises it too and sits below the
// signer in the build.
#include "channels/signer_error.hpp"
