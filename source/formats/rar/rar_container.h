// Class 42, the RAR container component: a wrapped engine archive whose
// directory is a RARDirectory.
#pragma once

#include "formats/rar/rar_directory.h"
#include "formats/containers/wrap_archive_gfs.h"

template <>
RARDirectory* ArchiveCreator<RARDirectory>::Create(FileBuffer* buffer, const char* pattern, EngineContext* context);

typedef WrapArchiveGFS<ArchiveCreator<RARDirectory>, 42> RARContainerComponent;
