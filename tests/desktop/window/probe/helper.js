// A second module, imported by the probe: module imports work under the page scheme.
export const helperLoaded = true;
