// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_EAS_HPP
#define EAS_EAS_HPP

#include "eas/codec.hpp"
#include "eas/connection.hpp"
#include "eas/errors.hpp"
#include "eas/foldersync.hpp"
#include "eas/getitemestimate.hpp"
#include "eas/initialize.hpp"
#include "eas/itemoperations.hpp"
#include "eas/sync.hpp"

#endif
