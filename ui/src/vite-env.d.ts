declare module "virtual:cjk-font.css";
declare module "virtual:model-catalog" {
  const catalog: import("./lib/models/catalog").CatalogDocument;
  export default catalog;
}
