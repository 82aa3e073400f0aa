declare module "virtual:cjk-font.css";
declare module "virtual:model-catalog" {
  const catalog: import("./lib/models/catalog").CatalogDocument;
  export default catalog;
}
declare module "virtual:product" {
  /** The product's addresses, as the build sets them. */
  const product: { website: string; supportEmail: string; feedbackEmail: string };
  export default product;
}
