# make          builds build/OrvellaSetup.exe and build/orvella-photoshop.ccx (production server)
# make SERVER=test   the same, for the test server
# make test     installs what the tests need and runs every test
# make preview  serves the panel in a browser with the simulated host and the stub service
SERVER ?= production

.PHONY: all installer test preview clean
all: installer

installer:
	bash scripts/setup.sh build
	bash scripts/build-installer.sh $(SERVER)

test:
	bash scripts/test-all.sh

preview:
	bash scripts/setup.sh preview
	node dev/preview/server.js

clean:
	rm -rf build
