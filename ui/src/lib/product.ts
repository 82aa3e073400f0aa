// Addresses of the product that the interface opens: its website (with the
// privacy and terms pages), the support address, and the pages of the
// projects it credits. A deployment replaces these values.
export const WEBSITE = "https://velto.app";
export const PRIVACY_PAGE = `${WEBSITE}/privacy`;
export const TERMS_PAGE = `${WEBSITE}/terms`;
export const RELEASES_PAGE = `${WEBSITE}/download`;
export const SUPPORT_EMAIL = "support@velto.app";
export const VELTO_SOURCE_PAGE = "https://github.com/velto-computer/velto";
export const POCKETSPHINX_PAGE = "https://github.com/cmusphinx/pocketsphinx";
