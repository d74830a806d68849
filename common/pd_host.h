// The Pd host's plug-in interface. s_stuff.h (poll callbacks) has no C
// linkage guard of its own.
#pragma once

#include <m_pd.h>
extern "C" {
#include <s_stuff.h>
}

// The one symbol a plug-in exports: its setup function, with C linkage.
#define LANAUDIO_EXPORT extern "C" __attribute__((visibility("default")))

inline constexpr const char *LANAUDIO_VERSION = LANAUDIO_VERSION_STRING;  // from CMakeLists.txt, its one place

// Methods reach the host as untyped function pointers; the host calls them
// back with the argument types their registration names. Going through
// void (*)() is the sanctioned way to erase the type.
template <typename R, typename... A>
t_method pd_method(R (*fn)(A...))
{
    return reinterpret_cast<t_method>(reinterpret_cast<void (*)()>(fn));
}

template <typename... A>
t_newmethod pd_newmethod(void *(*fn)(A...))
{
    return reinterpret_cast<t_newmethod>(reinterpret_cast<void (*)()>(fn));
}
