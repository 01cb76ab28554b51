package main

import "testing"

func TestVersionText(t *testing.T) {
	cases := []struct{ version, want string }{
		{"v0.0.0-20220316235147-0123456789ab", "0123456"},
		{"v1.2.3-rc-1", "v1.2.3-rc-1"},
		{"v1.2.3-rc-1234567890123", "v1.2.3-rc-1234567890123"},
		{"v0.0.0-20220316235147-0123456789ab-dirty", "v0.0.0-20220316235147-0123456789ab-dirty"},
		{"v0.0.20220316", "v0.0.20220316"},
		{"", ""},
	}
	for _, c := range cases {
		if got := versionText(c.version); got != c.want {
			t.Errorf("versionText(%q) = %q, want %q", c.version, got, c.want)
		}
	}
}

func TestVersionWithoutModuleInformationIsUnknown(t *testing.T) {
	// Built in GOPATH mode, the test binary records no dependencies.
	if got := implementationVersion(); got != "unknown" {
		t.Errorf("implementationVersion() = %q, want unknown", got)
	}
}
