declare module "virtual:cjk-font.css";
