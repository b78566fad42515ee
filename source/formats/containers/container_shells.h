// The container components: NSIS installers (106), RAR archives (42) and
// compressed SWF movies (105). Each answers IUnknownCIM and IContainer.
// RARContainerComponent comes from formats/rar/rar_container.h.
#pragma once

#include "formats/containers/archive_gfs.h"
#include "formats/swf/cws_container.h"
#include "formats/nsis/nsis_container.h"
#include "formats/rar/rar_container.h"
#include "runtime/component/component.h"
#include "scanaccess/containers/container_interface.h"

typedef ArchiveGFS<CContainerNoWrite<NSISGFS>, NSISGFS, 106> NSISContainerComponent;
typedef ArchiveGFS<CContainerWritable<CWSGFS>, CWSGFS, 105> CWSContainerComponent;
