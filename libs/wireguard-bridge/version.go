package main

import (
	"runtime/debug"
	"strings"
)

const implementationModule = "golang.zx2c4.com/wireguard"

// implementationVersion reads the WireGuard implementation's version from the build's module
// information; a build without it (GOPATH mode) gives "unknown".
func implementationVersion() string {
	info, ok := debug.ReadBuildInfo()
	if !ok {
		return "unknown"
	}
	for _, dependency := range info.Deps {
		if dependency.Path == implementationModule {
			return versionText(dependency.Version)
		}
	}
	return "unknown"
}

// versionText shortens a version made from a commit ("v0.0.0-20220316...-0123456789ab") to
// the commit's first seven characters; any other version is kept whole.
func versionText(version string) string {
	parts := strings.Split(version, "-")
	if len(parts) == 3 && len(parts[2]) == 12 {
		return parts[2][:7]
	}
	return version
}
