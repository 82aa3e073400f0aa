// Addresses of the product that the interface opens: its website (with the
// privacy, terms, improvement-programme and download pages), the support
// address (settings, About tab), the feedback address (account menu), and the
// pages of the projects it credits. The first three are the build's
// (VELTO_WEBSITE_URL, VELTO_SUPPORT_EMAIL and VELTO_FEEDBACK_EMAIL in
// cmake/product.cmake).
import product from "virtual:product";

export const WEBSITE = product.website;
export const PRIVACY_PAGE = `${WEBSITE}/privacy`;
export const TERMS_PAGE = `${WEBSITE}/terms`;
export const IMPROVE_PAGE = `${WEBSITE}/improve`;
export const RELEASES_PAGE = `${WEBSITE}/download`;
export const SUPPORT_EMAIL = product.supportEmail;
export const FEEDBACK_ADDRESS = `mailto:${product.feedbackEmail}`;
export const VELTO_SOURCE_PAGE = "https://github.com/velto-computer/velto";
export const POCKETSPHINX_PAGE = "https://github.com/cmusphinx/pocketsphinx";
