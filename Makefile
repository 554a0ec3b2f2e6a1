# Entry points; each runs a script in scripts/ that installs what it needs.
.PHONY: all demo test bench docs package windows fuzz format clean

all: test

demo:
	scripts/demo.sh

test:
	scripts/test.sh

bench:
	scripts/bench.sh

docs:
	scripts/docs.sh

package:
	scripts/package.sh

windows:
	scripts/windows.sh

fuzz:
	scripts/fuzz.sh

format:
	clang-format -i include/velmor/*.hpp include/velmor/*.h src/*.cpp src/*.hpp tests/*.cpp tests/*.hpp tests/c_interface/*.c \
	  examples/*.cpp bench/*.cpp $(wildcard fuzz/*.cpp)

clean:
	rm -rf build build-*
